/*
 * Turns an option list into KEYWORD=value strings and fills a list from pairs of key and text, so
 * that tests can compare lists as text.
 */
#include "support/mgplines.h"

#include "message/mgp.h"

std::vector<std::string> mgp_lines(const mgp_oh_t *oh)
{
    std::vector<std::string> out;
    // The test of oh is part of the loop condition, so a null list gives no lines.
    for (int i = 0; oh != nullptr && i < pbuf_size(&oh->options); i++) {
        auto *opt = static_cast<const mgp_option_t *>(pbuf_getat(&oh->options, i));
        if (opt == nullptr || mgp_option_isdeleted(opt))
            continue;
        char name[MGP_KEYWORD_BUFSIZE];
        int len = 0;
        const char *text = mgp_option_get2(opt, &len);
        out.push_back(std::string(mgp_getkeyword2(opt->key, name)) + "=" +
                      std::string(text != nullptr ? text : "", (size_t)len));
    }
    return out;
}

void mgp_add_texts(mgp_oh_t *oh, const std::vector<std::pair<int, const char *>> &options)
{
    for (const auto &[key, text] : options)
        mgp_option_add(oh, key, text);
}
