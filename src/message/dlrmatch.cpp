// Finding the record of an incoming report: by the SMSC's message id, with or without its
// addresses, or by the addresses alone (DLRIGNOREKEYWORD).
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "connector/connector.h"
#include "message/dlr.h"
#include "message/dlrindex.h"

// Characters in which a and b agree, counted from their ends.
static int common_suffix(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    int n = 0;
    while (la > 0 && lb > 0 && a[la - 1] == b[lb - 1]) {
        la--;
        lb--;
        n++;
    }
    return n;
}

int64_t dlr_keyword_number(const char *s)
{
    if (s == nullptr || *s < '0' || *s > '9')
        return 0;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(s, &end, 10);
    if (errno != 0 || *end != '\0' || v <= 0 || v >= INT64_MAX)
        return 0;
    return v;
}

// 1 when the search should not look at this record at all.
static int skip_record(dlrfindarg_t *arg, dlr_t *dlr)
{
    if (arg->perfect != nullptr || (dlr->flags & DLR_FLAG_FREEIT) != 0)
        return 1;
    if (dlr->id == nullptr) {
        if (arg->id0 == nullptr)
            arg->id0 = dlr;
        return 1;
    }
    return 0;
}

static int keyword_agrees(dlrfindarg_t *arg, dlr_t *dlr)
{
    if (dlr->keyword == nullptr || arg->keyword == nullptr || dlr->keyword_without_0 == nullptr)
        return 0;
    if (strcmp(arg->keyword, dlr->keyword_without_0) == 0)
        return 1;
    return arg->keywordint != 0 && dlr_keyword_number(dlr->keyword_without_0) == arg->keywordint;
}

// Whether a receipt arriving on the search's connector may be for this record's message:
// it left through that connector, or through one named with it as reaching the same SMSC.
// Two SMSCs that number their ids alike must not take each other's records.
static bool in_reach(dlrfindarg_t *arg, dlr_t *dlr)
{
    const connector_t *arrival = arg->cc != nullptr ? arg->cc->connector : nullptr;
    if (dlr->outconnector == nullptr || arrival == nullptr || arrival->name == nullptr)
        return true;
    if (strcmp(dlr->outconnector, arrival->name) == 0)
        return true;
    if (arg->reach_asked == nullptr || strcmp(arg->reach_asked, dlr->outconnector) != 0) {
        arg->reach_asked = dlr->outconnector;
        arg->reach_answer = dlr_services.reaches_same_smsc != nullptr &&
                            dlr_services.reaches_same_smsc(const_cast<connector_t *>(arrival),
                                                           dlr->outconnector);
    }
    if (!arg->reach_answer)
        arg->unreached = dlr;
    return arg->reach_answer;
}

int dlr_keyword_test(dlrfindarg_t *arg, dlr_t *dlr)
{
    if (skip_record(arg, dlr))
        return 0;
    // The holder may be rewriting its members: it is not read, only noted. Standing in the
    // array of this SMSC id, it may be the record the report is for.
    if (dlr->busy > 0) {
        arg->held_seen = 1;
        return 0;
    }
    if (!keyword_agrees(arg, dlr) || !in_reach(arg, dlr))
        return 0;
    int perfect = 0;
    int suffix = 0;
    if (arg->minmatchlengthdest < 0 && arg->minmatchlengthsource < 0) {
        perfect = 1;
    } else {
        if (arg->destaddr == nullptr || *arg->destaddr == '\0' || dlr->destaddr == nullptr)
            return 0;
        if (strcmp(arg->destaddr, dlr->destaddr) == 0)
            perfect = 1;
        else
            suffix = common_suffix(arg->destaddr, dlr->destaddr);
        if (!perfect && suffix <= arg->minmatchlengthdest)
            return 0;
    }
    if (perfect) {
        arg->perfect = dlr;
        return 1;
    }
    arg->best = dlr;
    arg->minmatchlengthdest = suffix;
    return 0;
}

int dlr_address_test(dlrfindarg_t *arg, dlr_t *dlr)
{
    // A held record's members are its holder's; by addresses alone a search does not wait.
    if (skip_record(arg, dlr) || dlr->busy > 0)
        return 0;
    if (dlr->destaddr == nullptr || dlr->sourceaddr == nullptr)
        return 0;
    if (arg->minmatchlengthdest >= 0 &&
        (arg->destaddr == nullptr || *arg->destaddr == '\0' || arg->sourceaddr == nullptr || *arg->sourceaddr == '\0'))
        return 0;
    const char *adest = arg->destaddr != nullptr ? arg->destaddr : "";
    const char *asrc = arg->sourceaddr != nullptr ? arg->sourceaddr : "";
    int perfect = strcmp(asrc, dlr->sourceaddr) == 0 && strcmp(adest, dlr->destaddr) == 0;
    int s = 0, d = 0;
    if (!perfect) {
        s = common_suffix(asrc, dlr->sourceaddr);
        d = common_suffix(adest, dlr->destaddr);
        if (!((s > arg->minmatchlengthsource && d >= arg->minmatchlengthdest) ||
              (s >= arg->minmatchlengthsource && d > arg->minmatchlengthdest)))
            return 0;
    }
    if (!in_reach(arg, dlr))
        return 0;
    if (perfect) {
        arg->perfect = dlr;
        return 1;
    }
    arg->best = dlr;
    arg->minmatchlengthsource = s;
    arg->minmatchlengthdest = d;
    return 0;
}

dlr_t *dlr_extract_in_kwmap(dlrfindarg_t *arg, const char *kw, int kwlen)
{
    dlr_t *found = nullptr;
    if (kw != nullptr && kwlen > 0) {
        auto it = dlr_engine.kwmap.find(std::string_view(kw, (size_t)kwlen));
        if (it == dlr_engine.kwmap.end())
            return nullptr;
        for (dlr_t *dlr : it->second)
            if (arg->func(arg, dlr))
                break;
        found = arg->perfect != nullptr ? arg->perfect : arg->best;
    } else {
        for (auto &e : dlr_engine.kwmap) {
            for (dlr_t *dlr : e.second)
                if (arg->func(arg, dlr))
                    break;
            if (arg->perfect != nullptr)
                break;
        }
        found = arg->perfect != nullptr ? arg->perfect : arg->best;
    }
    if (found == nullptr)
        return nullptr;
    // A report for it is being handled: it leaves the keyword map (a save enters it again).
    // A partial match by addresses alone stays where it is.
    if (found == arg->perfect || (kw != nullptr && kwlen > 0))
        dlr_kwmap_take_locked(found);
    found->busy++;
    return found;
}
