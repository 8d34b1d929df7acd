// Filter lists that routing conditions read. Not built yet: none is loaded.
#pragma once

// Marks every loaded filter list as stale so that it is reloaded on next use.
void filterlists_refresh(void);
