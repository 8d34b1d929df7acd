// The MIME writer: its bytes for plain MIME and for the MM7, PAP and CMGPAP peers, the
// MIME form of an MMS, and what it writes read back by our reader and by Python's email
// package.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "connector/connector.h"
#include "runtime/charset.h"
#include "support/ccfixture.h"
#include "support/mimetree.h"
#include "support/testutil.h"
#include "web/mime.h"
#include "web/mms.h"
#include "web/rfc822.h"

namespace {

// True when text is prefix followed by one or more characters of set, and nothing else.
bool made_of(const std::string &text, const std::string &prefix, const char *set)
{
    // The strict size test rejects an empty tail, which find_first_not_of alone would let through
    // as npos. With prefix "0x" and hex digits, "0x7f" passes, while "0x" and "0x7g" fail.
    return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0 &&
           text.find_first_not_of(set, prefix.size()) == std::string::npos;
}

// Built from pointer and length, not as a C string, so binary bodies holding NUL bytes are
// compared whole.
std::string str(const vbuf_t *buf) { return std::string(vbuf_notnull(buf), vbuf_length(buf)); }

// One document written from part: its header text and its body text.
struct Written {
    // Holds the root part's own header lines, each ended by CR LF, without the blank line that
    // closes a header block.
    std::string headers;
    // For a container this starts with the CR LF of its first delimiter, which also serves as the
    // blank line when the body follows the headers directly.
    std::string body;
};

// Runs mime_encodepart on one tree with fresh buffers. A null cc asks for plain MIME; otherwise
// the connector's protocol and settings shape the lines. The writer adds the nesting depth to
// base, so with "B" the outermost container is delimited by "B.1" and one inside it by "B.2".
Written write(mimepart_t *part, connectorchild_t *cc = nullptr, const char *base = "B")
{
    vbuf_t boundary, headers, body;
    vbuf_init0(&boundary);
    vbuf_init0(&headers);
    vbuf_init0(&body);
    vbuf_append(&boundary, base);
    // The struct just points at the three local buffers, so they must outlive the call and are
    // freed here, not by the writer. Level 0 means that no container has been entered yet.
    mimeinfo_t info = {0, &headers, &body, &boundary, cc};
    mime_encodepart(part, &info);
    // The writer counts level up on entering a container and must count it back on leaving. A
    // leftover here would give later siblings a boundary number that doesn't match their depth.
    EXPECT_EQ(info.level, 0);
    // Copies the text out before the buffers are released below, so the result doesn't depend on
    // them.
    Written w{str(&headers), str(&body)};
    vbuf_freeptr(&boundary);
    vbuf_freeptr(&headers);
    vbuf_freeptr(&body);
    return w;
}

TEST(MimeWriter, RelatedContainerWithoutConnector)
{
    // Three bytes fill one base64 group exactly: ff d8 ff splits into the six-bit values 63, 61,
    // 35, 63, which are "/9j/" with no padding.
    mimepart_t *image = mimetest_leaf("image/jpeg", nullptr, "p.jpg", "\xff\xd8\xff");
    rfc822_addfield(&image->headers, "X-Note", "kept");
    rfc822_addfield(&image->headers, "Content-Description", "a\r\n folded value");
    mimepart_t *tree = mimetest_container(
        "multipart/related", {mimetest_leaf("text/plain", nullptr, nullptr, "Hi=there"), image});
    Written w = write(tree);
    // related_type and related_start are unset in this tree, so the line carries the boundary and
    // no type or start parameter.
    EXPECT_EQ(w.headers, "Content-Type: multipart/related; boundary=\"B.1\"\r\n");
    // The part's own lines come first, in the order they were added and with the fold left as it
    // was, then the lines the writer makes. The CR LF before a delimiter belongs to the delimiter,
    // so "Hi=3Dthere" ends without a line break of its own.
    EXPECT_EQ(w.body, "\r\n--B.1\r\n"
                      "Content-Type: text/plain\r\n"
                      "Content-Transfer-Encoding: quoted-printable\r\n"
                      "\r\n"
                      "Hi=3Dthere"
                      "\r\n--B.1\r\n"
                      "X-Note: kept\r\n"
                      "Content-Description: a\r\n folded value\r\n"
                      "Content-Type: image/jpeg; name=\"p.jpg\"\r\n"
                      "Content-Transfer-Encoding: base64\r\n"
                      "\r\n"
                      "/9j/"
                      "\r\n--B.1--\r\n");
    // The image leaf was handed to the container, so it is released with the tree and must not be
    // freed separately.
    mimemail_freepart(tree);
}

TEST(MimeWriter, NestedContainersTakeTheirDepth)
{
    // Two containers have no type of their own, and they come out differently: the root, which is
    // given a start and type below, is written as multipart/related, the innermost one as
    // multipart/mixed.
    mimepart_t *tree = mimetest_container(
        nullptr,
        {mimetest_container("multipart/alternative",
                            {mimetest_container(nullptr, {mimetest_leaf("text/plain", "c1", nullptr, "a")}),
                             mimetest_leaf("text/html", nullptr, nullptr, "<b>")}),
         mimetest_container("multipart/related", {})});
    tree->related_start = xstrdup("<s>");
    tree->related_type = xstrdup("application/smil");
    Written w = write(tree);
    EXPECT_EQ(w.headers, "Content-Type: multipart/related; boundary=\"B.1\"; type=\"application/smil\"; "
                         "start=\"<s>\"\r\n");
    // The number in a boundary is the depth, not a running count, so the two containers at depth
    // two both use "B.2". That stays unambiguous because the first is closed before the second
    // opens. The container without children writes just its closing delimiter. The bare id "c1"
    // gains angle brackets.
    EXPECT_EQ(w.body, "\r\n--B.1\r\n"
                      "Content-Type: multipart/alternative; boundary=\"B.2\"\r\n"
                      "\r\n--B.2\r\n"
                      "Content-Type: multipart/mixed; boundary=\"B.3\"\r\n"
                      "\r\n--B.3\r\n"
                      "Content-Type: text/plain\r\n"
                      "Content-Transfer-Encoding: quoted-printable\r\n"
                      "Content-Id: <c1>\r\n"
                      "\r\n"
                      "a"
                      "\r\n--B.3--\r\n"
                      "\r\n--B.2\r\n"
                      "Content-Type: text/html\r\n"
                      "Content-Transfer-Encoding: quoted-printable\r\n"
                      "\r\n"
                      "<b>"
                      "\r\n--B.2--\r\n"
                      "\r\n--B.1\r\n"
                      "Content-Type: multipart/related; boundary=\"B.2\"\r\n"
                      "\r\n--B.2--\r\n"
                      "\r\n--B.1--\r\n");
    mimemail_freepart(tree);
}

// The text between a leaf's delimiter line and the closing delimiter.
std::string leaf_text(const Written &w)
{
    // Fits a tree of one container holding one leaf, written with write()'s default base "B";
    // another base or a second leaf would not match these strings.
    const std::string open = "\r\n--B.1\r\n", close = "\r\n--B.1--\r\n";
    // The size test keeps the subtraction below from wrapping around when the body is too short.
    // The "<bad: " text equals no expected form, so the caller's comparison fails and shows the
    // whole body.
    if (w.body.compare(0, open.size(), open) != 0 || w.body.size() < open.size() + close.size())
        return "<bad: " + w.body + ">";
    return w.body.substr(open.size(), w.body.size() - open.size() - close.size());
}

// Writes the same kind of one-leaf tree for different peers. Between them the rows fix which
// header lines appear, in which order, and whether the content goes out as quoted-printable,
// base64, 7bit, binary or with no transfer encoding line.
TEST(MimeWriter, LeafFormsByPeer)
{
    const struct {
        const char *what;
        protocol_t protocol; // PROTOCOL_NONE: no connector
        // Matters for PAP here: with SUBPROTOCOL_PPG the binary part goes out raw without a
        // transfer encoding line, while the default subprotocol gives it base64 and a
        // Content-Disposition.
        subprotocol_t sub;
        // Governs the text/plain rows under MM7: CHARCODE_UTF8 converts the text and adds a
        // charset parameter. The text/xml row is converted to UTF-8 even with 0 here.
        int mms_charcode;
        // An id may be given with or without angle brackets; the header ends up with one pair, so
        // "x" becomes <x> and "<given>" stays as it is. In the MM7 text/plain rows,
        // Content-Location takes the name, or the id as given when there is no name.
        const char *type, *id, *name;
        // Text is given in Latin-1. For a UTF-8 peer the byte e9 becomes c3 a9, written "=C3=A9"
        // in quoted-printable or "w6k=" in base64, where two bytes need one padding sign.
        std::string content;
        std::string want;
    } cases[] = {
        {"text, plain MIME", PROTOCOL_NONE, SUBPROTOCOL_DEFAULT, 0, "text/plain", nullptr, nullptr,
         "caf\xe9",
         "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\ncaf=E9"},
        {"text, MM7 in UTF-8", PROTOCOL_MM7, SUBPROTOCOL_DEFAULT, CHARCODE_UTF8, "text/plain",
         nullptr, "t.txt", "caf\xe9",
         "Content-Type: text/plain; charset=UTF-8; name=\"t.txt\"\r\nContent-Location: t.txt\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\nContent-Id: <t.txt>\r\n\r\ncaf=C3=A9"},
        {"text, MM7 in Latin-1", PROTOCOL_MM7, SUBPROTOCOL_DEFAULT, CHARCODE_LATIN1, "text/plain",
         "<given>", nullptr, "hello",
         "Content-Type: text/plain\r\nContent-Location: <given>\r\n"
         "Content-Transfer-Encoding: 7bit\r\nContent-Id: <given>\r\n\r\nhello"},
        {"xml, MM7", PROTOCOL_MM7, SUBPROTOCOL_DEFAULT, 0, "text/xml", "x", nullptr, "<a>\xe9</a>",
         "Content-Type: text/xml; charset=UTF-8\r\nContent-Transfer-Encoding: binary\r\n"
         "Content-Id: <x>\r\n\r\n<a>\xc3\xa9</a>"},
        {"smil, plain MIME", PROTOCOL_NONE, SUBPROTOCOL_DEFAULT, 0, "application/smil", nullptr,
         "s.smil", "<smil/>",
         "Content-Type: application/smil; name=\"s.smil\"\r\nContent-Disposition: attachment\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n\r\n<smil/>"},
        {"smil, MM7", PROTOCOL_MM7, SUBPROTOCOL_DEFAULT, 0, "application/smil", "s1", nullptr,
         "<smil/>",
         "Content-Type: application/smil\r\nContent-Disposition: attachment\r\n"
         "Content-Transfer-Encoding: binary\r\nContent-Id: <s1>\r\n\r\n<smil/>"},
        {"image, plain MIME", PROTOCOL_NONE, SUBPROTOCOL_DEFAULT, 0, "image/jpeg", nullptr, "p.jpg",
         "\xff\xd8",
         "Content-Type: image/jpeg; name=\"p.jpg\"\r\nContent-Transfer-Encoding: base64\r\n\r\n/9g="},
        {"image, CMGPAP", PROTOCOL_CMGPAP, SUBPROTOCOL_DEFAULT, 0, "image/jpeg", nullptr, "p.jpg",
         "\xff\xd8",
         "Content-Type: image/jpeg; name=\"p.jpg\"\r\nContent-Disposition: inline; "
         "filename=\"p.jpg\"\r\nContent-Transfer-Encoding: binary\r\n\r\n\xff\xd8"},
        {"text, CMGPAP", PROTOCOL_CMGPAP, SUBPROTOCOL_DEFAULT, 0, "text/plain", nullptr, nullptr, "t",
         "Content-Type: text/plain\r\nContent-Disposition: inline\r\n\r\nt"},
        {"xml, PAP-PPG", PROTOCOL_PAP, SUBPROTOCOL_PPG, 0, "application/xml", nullptr, nullptr,
         "<x/>", "Content-Type: application/xml\r\n\r\n<x/>"},
        {"binary, PAP-PPG", PROTOCOL_PAP, SUBPROTOCOL_PPG, 0, "application/vnd.wap.sic", nullptr,
         nullptr, "\x02", "Content-Type: application/vnd.wap.sic\r\n\r\n\x02"},
        {"binary, PAP", PROTOCOL_PAP, SUBPROTOCOL_DEFAULT, 0, "application/vnd.wap.sic", nullptr,
         nullptr, "\x02",
         "Content-Type: application/vnd.wap.sic\r\nContent-Disposition: attachment\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nAg=="},
        {"xml, PAP", PROTOCOL_PAP, SUBPROTOCOL_DEFAULT, 0, "application/xml", nullptr, nullptr,
         "<x/>", "Content-Type: application/xml\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n<x/>"},
        {"no type, plain MIME", PROTOCOL_NONE, SUBPROTOCOL_DEFAULT, 0, nullptr, nullptr, nullptr, "a",
         "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nYQ=="},
        {"no type, MM7 in UTF-8", PROTOCOL_MM7, SUBPROTOCOL_DEFAULT, CHARCODE_UTF8, nullptr, "i",
         nullptr, "\xe9",
         "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Id: <i>\r\n\r\nw6k="},
        // A quote and a backslash are escaped in the quoted string; a line break is left out.
        {"quotes and line breaks in a name", PROTOCOL_NONE, SUBPROTOCOL_DEFAULT, 0, "image/gif",
         nullptr, "a\"b\r\nX-Evil: 1.gif\\", "",
         "Content-Type: image/gif; name=\"a\\\"bX-Evil: 1.gif\\\\\"\r\nContent-Transfer-Encoding: "
         "base64\r\n\r\n"},
    };
    for (const auto &c : cases) {
        // The rows without a connector still construct one, because the object is declared for
        // each case; its protocol has no effect there, since write() is handed a null cc.
        TestConnector tc(c.protocol == PROTOCOL_NONE ? PROTOCOL_MM7 : c.protocol, "peer");
        tc.conn->subprotocol = c.sub;
        tc.conn->mms_charcode = c.mms_charcode;
        // A new tree for each case, because writing can change a part: under MM7 a missing content
        // id is stored in it.
        mimepart_t *tree = mimetest_container("multipart/mixed", {mimetest_leaf(c.type, c.id, c.name, c.content)});
        Written w = write(tree, c.protocol == PROTOCOL_NONE ? nullptr : tc.cc);
        EXPECT_EQ(leaf_text(w), c.want) << c.what;
        mimemail_freepart(tree);
    }
}

// A part read from a mail keeps its own header lines, but not those the writer writes
// itself: a copied transfer encoding would come first and win on reading.
TEST(MimeWriter, CopiedHeaderLinesDoNotShadowTheWritersOwn)
{
    mimepart_t *leaf = mimetest_leaf("image/gif", nullptr, "a.gif", "GIF");
    // The list gets the element's free function, so releasing the leaf's headers releases the
    // fields appended below.
    leaf->headers = pbuf_create(4, 4, rfc822_headerfield_free_element);
    pbuf_append(leaf->headers, rfc822_headerfield_create("Content-Transfer-Encoding", "quoted-printable"));
    pbuf_append(leaf->headers, rfc822_headerfield_create("X-Kept", "yes"));
    mimepart_t *tree = mimetest_container("multipart/mixed", {leaf});
    Written w = write(tree, nullptr);
    // One Content-Transfer-Encoding line is left, and it matches the body: "GIF" is three bytes,
    // so base64 gives "R0lG" unpadded.
    EXPECT_EQ(leaf_text(w), "X-Kept: yes\r\nContent-Type: image/gif; name=\"a.gif\"\r\n"
                            "Content-Transfer-Encoding: base64\r\n\r\nR0lG");
    mimemail_freepart(tree);
}

// MM7 refers to parts by content id: a leaf without one gets its name, else a text made
// from its address, and keeps it.
TEST(MimeWriter, Mm7GivesEveryLeafAContentId)
{
    TestConnector tc(PROTOCOL_MM7, "mm7");
    mimepart_t *named = mimetest_leaf("image/gif", nullptr, "a.gif", "");
    mimepart_t *anon = mimetest_leaf("image/gif", nullptr, nullptr, "");
    mimepart_t *tree = mimetest_container(nullptr, {named, anon});
    // The ids are filled in during writing, so the checks on both leaves have to come after this
    // call.
    Written w = write(tree, tc.cc);
    EXPECT_STREQ(named->id, "a.gif");
    // Must be an ASSERT: the lines below read the id as a string, and a null one would crash the
    // test instead of failing it.
    ASSERT_NE(anon->id, nullptr);
    // The address differs from run to run, so the shape of the id is checked and not its value.
    EXPECT_TRUE(made_of(anon->id, "0x", "0123456789abcdef")) << anon->id;
    EXPECT_NE(w.body.find("Content-Id: <a.gif>\r\n"), std::string::npos);
    // The header must carry the very id kept in the part, or a reference made from the part's id
    // would find nothing in the document.
    EXPECT_NE(w.body.find(std::string("Content-Id: <") + anon->id + ">\r\n"), std::string::npos);
    EXPECT_EQ(tree->id, nullptr); // containers are left alone
    mimemail_freepart(tree);
}

TEST(MimeWriter, NestedContainerUnderMm7)
{
    TestConnector tc(PROTOCOL_MM7, "mm7");
    mimepart_t *inner = mimetest_container("multipart/related", {mimetest_leaf("image/gif", "g", nullptr, "")});
    // Copied with xstrdup because the part owns its id and frees it with the tree.
    inner->id = xstrdup("inner");
    mimepart_t *tree = mimetest_container(nullptr, {inner});
    Written w = write(tree, tc.cc);
    // Under MM7 a nested container gets a transfer encoding line, and its id is written like a
    // leaf's. Both sides are cut to 120 characters, so the comparison covers the container's
    // header block and the start of its first delimiter, not the leaf that follows.
    EXPECT_EQ(w.body.substr(0, 120), std::string("\r\n--B.1\r\nContent-Type: multipart/related; boundary=\"B.2\"\r\n"
                                                 "Content-Transfer-Encoding: binary\r\nContent-Id: <inner>\r\n"
                                                 "\r\n--B.2\r\n")
                                         .substr(0, 120));
    mimemail_freepart(tree);
}

TEST(MimeWriter, GeneratedBoundary)
{
    vbuf_t a, b;
    vbuf_init0(&a);
    vbuf_init0(&b);
    // A null and an empty boundary both ask for a generated one.
    mms_set_boundary(&a, nullptr);
    mms_set_boundary(&b, "");
    std::string sa = str(&a);
    EXPECT_TRUE(made_of(sa, "Vesk." + std::to_string(getpid()) + "_", "0123456789")) << sa;
    // Both come from the same process and share the prefix with its pid, so the digits at the end
    // have to change from call to call.
    EXPECT_NE(sa, str(&b));
    // The buffer still holds the generated boundary. The result must be "given" alone, so the call
    // replaces the contents and doesn't append.
    mms_set_boundary(&a, "given");
    EXPECT_EQ(str(&a), "given");
    vbuf_freeptr(&a);
    vbuf_freeptr(&b);
}

// Gives the message as mms_encodemime completes it: the caller's header lines, then Content-Type,
// a blank line and the body. The parts stay the caller's to free, and may be null. A null boundary
// lets the writer generate one.
std::string encode_mms(pbuf_t *parts, const char *boundary)
{
    mms_t mms;
    // Clears the whole struct, since the encoder receives all of it and just the parts are set
    // here.
    memset(&mms, 0, sizeof(mms));
    mms.body.parts = parts;
    vbuf_t out;
    vbuf_init0(&out);
    vbuf_append(&out, "Subject: s\r\n");
    mms_encodemime(&out, &mms, boundary);
    std::string text = str(&out);
    vbuf_freeptr(&out);
    return text;
}

TEST(MimeWriter, MmsAsMime)
{
    // A part named ".smil" makes the entity multipart/related with it as start.
    mimepart_t *smil = mimetest_leaf("application/octet-stream", nullptr, "pres.smil", "<smil/>");
    pbuf_t *parts = mimetest_list({mimetest_leaf("text/plain", nullptr, "t.txt", "hi"), smil});
    std::string text = encode_mms(parts, "X");
    // 116 is the full length of the expected text. The three line breaks in a row are the end of
    // the Content-Type line, the blank line closing the headers, and the start of the first
    // delimiter. The part has no id, so start falls back to its name.
    EXPECT_EQ(text.substr(0, 116), "Subject: s\r\nContent-Type: multipart/related; boundary=\"X.1\"; "
                                   "type=\"application/smil\"; start=\"pres.smil\"\r\n\r\n\r\n--X.1\r\n");
    // The encoder corrects the type in the caller's own part, which was made as
    // application/octet-stream.
    EXPECT_STREQ(smil->content_type, "application/smil");
    EXPECT_EQ(pbuf_size(parts), 2); // borrowed, not taken
    pbuf_free(parts);

    // Without a presentation part the same call gives multipart/mixed, with no type or start
    // parameter.
    parts = mimetest_list({mimetest_leaf("image/gif", nullptr, "a.gif", "GIF")});
    text = encode_mms(parts, "X");
    EXPECT_EQ(text, "Subject: s\r\nContent-Type: multipart/mixed; boundary=\"X.1\"\r\n\r\n"
                    "\r\n--X.1\r\nContent-Type: image/gif; name=\"a.gif\"\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\nR0lG\r\n--X.1--\r\n");
    pbuf_free(parts);

    // No parts at all: still a container, so the header block and body stay apart.
    text = encode_mms(nullptr, "X");
    EXPECT_EQ(text, "Subject: s\r\nContent-Type: multipart/mixed; boundary=\"X.1\"\r\n\r\n\r\n--X.1--\r\n");
}

// What the writer makes, the reader reads back into the same tree.
TEST(MimeWriter, ReadBackByTheReader)
{
    ASSERT_EQ(mgp_init_options(), 0);
    std::string binary;
    // 7 shares no factor with 256, so the products modulo 256 reach every byte value within 256
    // steps, and 300 steps cover NUL, CR and LF too. For example, i = 37 gives 259, stored as 3.
    for (int i = 0; i < 300; i++)
        binary += (char)(i * 7);
    std::string longtext;
    // Each pass adds two lines that quoted-printable must protect: one with '=' and a blank at its
    // end, one with a tab at its end. Unescaped, trailing white space may be lost in transport.
    for (int i = 0; i < 40; i++)
        longtext += "line " + std::to_string(i) + " with = and trailing blank \nand a tab\t\n";
    pbuf_t *parts = mimetest_list(
        {mimetest_leaf("text/plain", nullptr, "t.txt", longtext),
         mimetest_container("multipart/alternative",
                            {mimetest_leaf("text/plain", nullptr, nullptr, "alt"),
                             mimetest_leaf("text/html", nullptr, nullptr, "<p>alt</p>")}),
         mimetest_leaf("image/png", "png1", "i.png", binary),
         mimetest_leaf("application/smil", nullptr, "p.smil", "<smil></smil>")});
    std::string text = encode_mms(parts, nullptr);

    mimemail_t *mail = mime_parse(text.c_str(), (int)text.size(), 0, MIME_TARGET_NONE, nullptr);
    ASSERT_NE(mail, nullptr);
    mimepart_t *top = (mimepart_t *)pbuf_getat(mail->parts, 0);
    EXPECT_STREQ(top->content_type, "multipart/related");
    EXPECT_STREQ(top->related_type, "application/smil");
    EXPECT_STREQ(top->related_start, "p.smil");
    // Stops the test if children are missing, before they are fetched by index below.
    ASSERT_EQ(pbuf_size(top->parts), 4);
    // Line ends come back as CR LF: quoted-printable writes them so.
    std::string want_text;
    for (char c : longtext) {
        if (c == '\n')
            want_text += '\r';
        want_text += c;
    }
    EXPECT_EQ(mimetest_body(mimetest_child(top, 0)), want_text);
    EXPECT_STREQ(mimetest_child(top, 0)->name, "t.txt");
    mimepart_t *alt = mimetest_child(top, 1);
    ASSERT_EQ(pbuf_size(alt->parts), 2);
    EXPECT_EQ(mimetest_body(mimetest_child(alt, 1)), "<p>alt</p>");
    // The image keeps its bare LF bytes, unlike the text above, because base64 carries bytes
    // without regard to line ends.
    EXPECT_EQ(mimetest_body(mimetest_child(top, 2)), binary);
    // The id was set as "png1" and comes back as the header has it, with angle brackets. The
    // lookup below still finds the part by the bare form.
    EXPECT_STREQ(mimetest_child(top, 2)->id, "<png1>");
    EXPECT_EQ(mimetest_body(mimetest_child(top, 3)), "<smil></smil>");
    // Compares pointers: the search must return the node inside the parsed tree, not an equal
    // copy.
    EXPECT_EQ(mime_findsmil(mail->parts), mimetest_child(top, 3));
    EXPECT_EQ(mime_findpart(mail->parts, "png1"), mimetest_child(top, 2));
    mimemail_free(mail);
    pbuf_free(parts);
}

// Python's email package, a MIME reader someone else wrote, reads the same tree.
TEST(MimeWriter, ReadBackByPython)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "python3 is not installed";
    std::string binary;
    // Counts down from 255 to 56, so most of the bytes lie outside ASCII and would be damaged by
    // any treatment as text.
    for (int i = 0; i < 200; i++)
        binary += (char)(255 - i);
    // The literal is split after \xdf because a hex escape takes in as many hex digits as follow,
    // and the next letter, 'e', is one. The blank at the very end checks that white space closing
    // the content survives.
    pbuf_t *parts = mimetest_list(
        {mimetest_leaf("text/plain", nullptr, "t.txt", "Gr\xfc\xdf" "e = 1\nzweite Zeile "),
         mimetest_container("multipart/alternative",
                            {mimetest_leaf("text/plain", nullptr, nullptr, "alt"),
                             mimetest_leaf("text/html", nullptr, nullptr, "<p>alt</p>")}),
         mimetest_leaf("image/png", "png1", "i.png", binary),
         mimetest_leaf("application/smil", nullptr, "p.smil", "<smil/>")});
    std::string text = encode_mms(parts, nullptr);
    pbuf_free(parts);

    TempDir dir;
    std::string path = dir.path() + "/mail.eml";
    write_file(path, text);
    // Prints one line per part: type, file name, content id, decoded bytes in hex and the number
    // of parsing defects. get_payload(decode=True) returns None for a multipart, shown as '-'.
    const std::string script =
        "import sys, email, email.policy\n"
        "m = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
        "for p in m.walk():\n"
        "    d = p.get_payload(decode=True)\n"
        "    print(p.get_content_type(), p.get_filename(), p.get('Content-Id'),\n"
        "          d.hex() if d is not None else '-', len(p.defects))\n";
    // The shell expands the variable inside double quotes and doesn't parse the result again, so
    // the quotes and line breaks of the script reach Python unchanged.
    std::string cmd = "/usr/bin/python3 -c \"$ZOV_PY\" " + path;
    // Has to be set before popen, since the child process inherits the environment as it is at
    // that moment.
    EnvGuard env("ZOV_PY", script.c_str());
    FILE *fp = popen(cmd.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    // Reads to the end of the output before pclose waits for the child, so a full pipe can't leave
    // both waiting on each other.
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        out.append(buf, n);
    ASSERT_EQ(pclose(fp), 0) << out;

    // Goes through unsigned char so that bytes from 0x80 up don't become negative indexes: fc
    // gives 'f' and 'c'. Lower case matches Python's bytes.hex().
    auto hex = [](const std::string &s) {
        static const char digits[] = "0123456789abcdef";
        std::string h;
        for (unsigned char c : s) {
            h += digits[c >> 4];
            h += digits[c & 15];
        }
        return h;
    };
    // walk() visits the root first and then the tree depth first, which sets the order of these
    // lines. Parts without an id show None, as plain MIME doesn't invent one. The text is expected
    // with a bare LF because Python's parser reads the file with universal newlines.
    std::string want = "multipart/related None None - 0\n"
                       "text/plain t.txt None " + hex("Gr\xfc\xdf" "e = 1\nzweite Zeile ") + " 0\n"
                       "multipart/alternative None None - 0\n"
                       "text/plain None None " + hex("alt") + " 0\n"
                       "text/html None None " + hex("<p>alt</p>") + " 0\n"
                       "image/png i.png <png1> " + hex(binary) + " 0\n"
                       "application/smil p.smil None " + hex("<smil/>") + " 0\n";
    EXPECT_EQ(out, want);
}

} // namespace
