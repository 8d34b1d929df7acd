// Secrets as logs and pages show them: one rule for every protocol's text.
#include "runtime/secret.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/vbuftype.h"

namespace {

bool contains_nocase(std::string_view text, const char *word)
{
    size_t n = strlen(word);
    for (size_t i = 0; i + n <= text.size(); i++)
        if (strncasecmp(text.data() + i, word, n) == 0)
            return true;
    return false;
}

bool equals_nocase(std::string_view text, const char *word)
{
    return text.size() == strlen(word) && strncasecmp(text.data(), word, text.size()) == 0;
}

// A name given as an option number: decimal, hexadecimal after "0x", octal after a leading
// 0, as request parameters may name options.
bool secret_number(std::string_view name)
{
    if (name.empty() || name.size() > 8 || name[0] < '0' || name[0] > '9')
        return false;
    std::string text(name);
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 0);
    // The option numbers of PASSWORD and NEWPASSWORD.
    return end != nullptr && *end == '\0' && (v == 23 || v == 24);
}

bool name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.';
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// The name that ends before the separator at sep: [*start, *end), and whether it stood in
// quotes. False when there is none.
bool name_before(std::string_view text, size_t sep, size_t *start, size_t *end, bool *quoted)
{
    size_t k = sep;
    while (k > 0 && blank(text[k - 1]))
        k--;
    // A column in a function call, as statements compare them: UPPER(c.client_secret)=...
    if (k > 0 && text[k - 1] == ')')
        k--;
    if (k == 0)
        return false;
    char q = text[k - 1];
    if (q == '"' || q == '\'') {
        size_t open = text.rfind(q, k >= 2 ? k - 2 : 0);
        if (k < 2 || open == std::string_view::npos || open + 1 >= k - 1)
            return false;
        *start = open + 1;
        *end = k - 1;
        *quoted = true;
        return true;
    }
    size_t s = k;
    while (s > 0 && name_char(text[s - 1]))
        s--;
    if (s == k)
        return false;
    *start = s;
    *end = k;
    *quoted = false;
    return true;
}

} // namespace

bool secret_name(std::string_view name)
{
    static const char *const parts[] = {"password", "passwd", "passphrase", "pwd", "secret",
                                        "token",    "authorization", "credential", "apikey",
                                        "api_key",  "api-key"};
    for (const char *p : parts)
        if (contains_nocase(name, p))
            return true;
    return equals_nocase(name, "pass") || equals_nocase(name, "pw") || secret_number(name);
}

std::string secret_mask(std::string_view text)
{
    std::string out;
    size_t copied = 0;
    for (size_t i = 0; i < text.size(); i++) {
        char sep = text[i];
        if (sep != '=' && sep != ':')
            continue;
        size_t n0 = 0, n1 = 0;
        bool quoted = false;
        if (!name_before(text, i, &n0, &n1, &quoted))
            continue;
        std::string_view name = text.substr(n0, n1 - n0);
        // A bare number before ":" is a time or a port far more often than an option.
        if (!secret_name(name) || (secret_number(name) && sep == ':' && !quoted))
            continue;
        size_t v = i + 1;
        while (v < text.size() && blank(text[v]))
            v++;
        size_t e = v;
        if (v < text.size() && (text[v] == '"' || text[v] == '\'')) {
            char q = text[v];
            v++;
            e = v;
            while (e < text.size() && text[e] != q) {
                if (text[e] == '\\' && e + 1 < text.size())
                    e++;
                e++;
            }
            if (e > text.size())
                e = text.size();
        } else if (sep == ':' && !quoted) {
            // A header line: its value runs to the end of the line; an authorization keeps
            // its scheme word.
            while (e < text.size() && text[e] != '\r' && text[e] != '\n')
                e++;
            if (contains_nocase(name, "authorization")) {
                size_t sp = v;
                while (sp < e && !blank(text[sp]))
                    sp++;
                if (sp < e) {
                    v = sp;
                    while (v < e && blank(text[v]))
                        v++;
                }
            }
        } else {
            const char *ends = quoted ? "&; \t\r\n\"',}]" : "&; \t\r\n\"'";
            while (e < text.size() && strchr(ends, text[e]) == nullptr)
                e++;
        }
        if (e <= v)
            continue;
        out.append(text.substr(copied, v - copied));
        out += SECRET_SHOWN;
        copied = e;
        i = e - 1;
    }
    out.append(text.substr(copied));
    return out;
}

void secret_append_masked(vbuf_t *out, const char *text, size_t len)
{
    if (out == nullptr || text == nullptr)
        return;
    std::string shown = secret_mask(std::string_view(text, len));
    vbuf_append2(out, shown.data(), (int)shown.size());
}
