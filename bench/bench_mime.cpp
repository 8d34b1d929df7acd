// MIME reading and writing as the mail and MMS connectors do it: a 2 KiB text mail, a mail
// with a 100 KiB attachment, one received mail with many parts, one with a single large
// part, and an MMS body written as MIME. The time per
// byte should stay flat as the mail grows (one pass over the text).
#include <benchmark/benchmark.h>

#include <string>

#include "message/mgp.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"
#include "web/mime.h"

namespace {

// Parts alternate by index: even ones are quoted-printable text, odd ones a small base64 GIF, so
// three parts give text, GIF, text. Every part ends in CRLF, which puts the next delimiter at the
// start of a line, where MIME requires it.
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

// One base64 part whose size grows while the number of parts stays at one, the counterpart of
// mail_with_parts.
std::string mail_with_large_part(int bytes)
{
    std::string text = "Content-Type: multipart/mixed; boundary=\"sep\"\r\n\r\n--sep\r\n"
                       "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    // 76 is a multiple of four, so every line is whole base64 groups (57 decoded bytes) and the
    // data needs no padding.
    std::string line(76, 'Q');
    // Counts the 76 characters plus CRLF and rounds up to a whole line: 4096 bytes asked for give
    // 53 lines, 4134 bytes.
    for (int n = 0; n < bytes; n += 78)
        text += line + "\r\n";
    return text + "--sep--\r\n";
}

// Shared timed loop. The caller builds the text first, so only parsing and freeing are measured.
void parse(benchmark::State &state, const std::string &text)
{
    mgp_init_options();
    for (auto _ : state) {
        mimemail_t *mail = mime_parse(text.c_str(), (int)text.size(), 0, MIME_TARGET_GSM, nullptr);
        benchmark::DoNotOptimize(mail);
        // Freed within the iteration, so the time includes releasing the result and memory does
        // not pile up over the run.
        mimemail_free(mail);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
    // N is the real length of the mail in bytes, not the benchmark's argument, which counts parts
    // in one caller and approximate body bytes in the other.
    state.SetComplexityN((int64_t)text.size());
}

void BM_MimeParseManyParts(benchmark::State &state) { parse(state, mail_with_parts((int)state.range(0))); }
// Runs with 8, 64, 512, 4096 and 32768 parts, and fits the times to a straight line.
BENCHMARK(BM_MimeParseManyParts)->RangeMultiplier(8)->Range(8, 32768)->Complexity(benchmark::oN);

void BM_MimeParseLargePart(benchmark::State &state)
{
    parse(state, mail_with_large_part((int)state.range(0)));
}
BENCHMARK(BM_MimeParseLargePart)->RangeMultiplier(8)->Range(1 << 12, 1 << 24)->Complexity(benchmark::oN);

// A typical received text mail: about 2 KiB of quoted-printable Latin-1 text in one part,
// read for GSM as the SMTP connector does. Measured per mail.
std::string text_mail(int bytes)
{
    std::string text = "From: Anna Berg <anna@example.org>\r\nTo: 4712345678@sms.example.net\r\n"
                       "Subject: =?iso-8859-1?q?Gr=FC=DFe?=\r\nMessage-ID: <m1@example.org>\r\n"
                       "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
                       "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    // The headers are left out of the count, so bytes applies to the body alone. Lines are added
    // whole: 2048 gives 28 lines of 74 bytes, 2072 in all.
    size_t start = text.size();
    while (text.size() - start < (size_t)bytes)
        text += "Gr=FC=DFe aus K=F6ln, das Wetter ist sch=F6n und wir sind bald zur=FCck.\r\n";
    return text;
}

void BM_MimeParseTextMail(benchmark::State &state)
{
    std::string text = text_mail(2048);
    mgp_init_options();
    for (auto _ : state) {
        mimemail_t *mail = mime_parse(text.c_str(), (int)text.size(), 0, MIME_TARGET_GSM, nullptr);
        benchmark::DoNotOptimize(mail);
        mimemail_free(mail);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_MimeParseTextMail);

// A short text with a 100 KiB attachment in base64, lines of 76 characters: the decoding
// sets the pace. Measured in bytes of mail per second.
std::string attachment_mail(int bytes)
{
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text = "From: a@example.org\r\nTo: b@example.net\r\nSubject: report\r\nMIME-Version: 1.0\r\n"
                       "Content-Type: multipart/mixed; boundary=\"sep\"\r\n\r\n--sep\r\n"
                       "Content-Type: text/plain; charset=utf-8\r\n\r\nThe report is attached.\r\n"
                       "--sep\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
                       "Content-Transfer-Encoding: base64\r\n\r\n";
    // Rounds up to whole groups of four characters: 102400 bytes give 34134 groups, 136536
    // characters, so no padding is needed.
    int chars = (bytes + 2) / 3 * 4;
    unsigned seed = 1;
    for (int i = 0; i < chars; i++) {
        // The fixed seed gives the same attachment on every run, which keeps results comparable.
        // Unsigned arithmetic wraps by definition, and the index comes from higher bits because
        // the low bits of such a generator repeat quickly.
        seed = seed * 1103515245u + 12345u;
        text += b64[(seed >> 16) & 63];
        if (i % 76 == 75)
            text += "\r\n";
    }
    // The leading CRLF ends the last base64 line, which is usually short (40 characters for 100
    // KiB); without it the closing delimiter would not start a line.
    return text + "\r\n--sep--\r\n";
}

void BM_MimeParseAttachment(benchmark::State &state)
{
    std::string text = attachment_mail(100 * 1024);
    mgp_init_options();
    for (auto _ : state) {
        mimemail_t *mail = mime_parse(text.c_str(), (int)text.size(), 0, MIME_TARGET_GSM, nullptr);
        benchmark::DoNotOptimize(mail);
        mimemail_free(mail);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_MimeParseAttachment);

void BM_MimeWriteParts(benchmark::State &state)
{
    // The list is given mimemail_freepart as its free function, so the parts and their strings
    // belong to it once appended.
    pbuf_t *parts = pbuf_create(16, 16, (pbuf_func_free_t)mimemail_freepart);
    for (int i = 0; i < state.range(0); i++) {
        mimepart_t *part = (mimepart_t *)kax_calloc(1, sizeof(mimepart_t));
        part->content_type = xstrdup(i % 2 == 0 ? "text/plain" : "image/gif");
        part->name = xstrdup("part");
        // The hex escapes are Latin-1 bytes. A letter from a to f or a digit right after one would
        // be read as part of the escape.
        part->body = vbuf_createbuf("K\xf6ln ist sch\xf6n, und das Bild ist klein genug");
        pbuf_append(parts, part);
    }
    // Lives on the stack and only borrows the list, which is released by pbuf_free at the end.
    mimepart_t top = {};
    top.parts = parts;
    vbuf_t boundary;
    vbuf_init0(&boundary);
    vbuf_append(&boundary, "Vesk.1_2");
    int64_t bytes = 0;
    for (auto _ : state) {
        // New buffers for every pass, so their allocation and growth are part of the time.
        vbuf_t headers, body;
        vbuf_init0(&headers);
        vbuf_init0(&body);
        mimeinfo_t info = {0, &headers, &body, &boundary, nullptr};
        mime_encodepart(&top, &info);
        // Only the body is counted; the bytes written to headers do not enter the rate.
        bytes += vbuf_length(&body);
        vbuf_freeptr(&headers);
        vbuf_freeptr(&body);
    }
    state.SetBytesProcessed(bytes);
    // Here N is the number of parts, unlike in parse, where it is bytes.
    state.SetComplexityN(state.range(0));
    vbuf_freeptr(&boundary);
    pbuf_free(parts);
}
BENCHMARK(BM_MimeWriteParts)->RangeMultiplier(8)->Range(8, 32768)->Complexity(benchmark::oN);

} // namespace
