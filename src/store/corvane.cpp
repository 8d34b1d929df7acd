#include "store/corvane.h"

#include "plugin/corvane.h"
#include "store/userops.h"

int mgp_gencorvaneinfo(mgp_oh_t *oh)
{
    mgp_gencorvaneinfo_t info{0, oh};
    // A node without a link answers with RETCODE 0 and no options.
    cv_generate_mgp(user_ops_corvane(), &info);
    return info.rc;
}
