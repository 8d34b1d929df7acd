// Handles and statement building over the database profiles (declared with the profiles).
#pragma once
#include "store/db.h"
