// MIME reading and writing as the mail and MMS connectors do it: one received mail with
// many parts, one with a single large part, and an MMS body written as MIME. The time per
// byte should stay flat as the mail grows (one pass over the text).
#include <benchmark/benchmark.h>

#include <string>

#include "message/mgp.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"
#include "web/mime.h"

namespace {

std::string mail_with_parts(int parts)
{
    std::string text = "From: a@example.org\r\nTo: b@example.net\r\nSubject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n"
                       "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"sep\"\r\n\r\n";
    for (int i = 0; i < parts; i++) {
        if (i % 2 == 0)
            text += "--sep\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
                    "Content-Transfer-Encoding: quoted-printable\r\n\r\nK=F6ln ist sch=F6n, "
                    "part " + std::to_string(i) + "\r\n";
        else
            text += "--sep\r\nContent-Type: image/gif; name=\"p" + std::to_string(i) +
                    ".gif\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                    "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7\r\n";
    }
    return text + "--sep--\r\n";
}

std::string mail_with_large_part(int bytes)
{
    std::string text = "Content-Type: multipart/mixed; boundary=\"sep\"\r\n\r\n--sep\r\n"
                       "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    std::string line(76, 'Q');
    for (int n = 0; n < bytes; n += 78)
        text += line + "\r\n";
    return text + "--sep--\r\n";
}

void parse(benchmark::State &state, const std::string &text)
{
    mgp_init_options();
    for (auto _ : state) {
        mimemail_t *mail = mime_parse(text.c_str(), (int)text.size(), 0, MIME_TARGET_GSM, nullptr);
        benchmark::DoNotOptimize(mail);
        mimemail_free(mail);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
    state.SetComplexityN((int64_t)text.size());
}

void BM_MimeParseManyParts(benchmark::State &state) { parse(state, mail_with_parts((int)state.range(0))); }
BENCHMARK(BM_MimeParseManyParts)->RangeMultiplier(8)->Range(8, 32768)->Complexity(benchmark::oN);

void BM_MimeParseLargePart(benchmark::State &state)
{
    parse(state, mail_with_large_part((int)state.range(0)));
}
BENCHMARK(BM_MimeParseLargePart)->RangeMultiplier(8)->Range(1 << 12, 1 << 24)->Complexity(benchmark::oN);

void BM_MimeWriteParts(benchmark::State &state)
{
    pbuf_t *parts = pbuf_create(16, 16, (pbuf_func_free_t)mimemail_freepart);
    for (int i = 0; i < state.range(0); i++) {
        mimepart_t *part = (mimepart_t *)kax_calloc(1, sizeof(mimepart_t));
        part->content_type = xstrdup(i % 2 == 0 ? "text/plain" : "image/gif");
        part->name = xstrdup("part");
        part->body = vbuf_createbuf("K\xf6ln ist sch\xf6n, und das Bild ist klein genug");
        pbuf_append(parts, part);
    }
    mimepart_t top = {};
    top.parts = parts;
    vbuf_t boundary;
    vbuf_init0(&boundary);
    vbuf_append(&boundary, "Vesk.1_2");
    int64_t bytes = 0;
    for (auto _ : state) {
        vbuf_t headers, body;
        vbuf_init0(&headers);
        vbuf_init0(&body);
        mimeinfo_t info = {0, &headers, &body, &boundary, nullptr};
        mime_encodepart(&top, &info);
        bytes += vbuf_length(&body);
        vbuf_freeptr(&headers);
        vbuf_freeptr(&body);
    }
    state.SetBytesProcessed(bytes);
    state.SetComplexityN(state.range(0));
    vbuf_freeptr(&boundary);
    pbuf_free(parts);
}
BENCHMARK(BM_MimeWriteParts)->RangeMultiplier(8)->Range(8, 32768)->Complexity(benchmark::oN);

} // namespace
