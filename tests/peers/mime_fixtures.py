# Writes a set of mails with Python's email package into the directory named on the command
# line: <name>.eml, and beside it <name>.want, what the package reads in that mail (with
# "--describe FILE" instead, only what it reads in FILE, on standard output):
#   subject <hex of the decoded subject in UTF-8>
#   from <hex>  /  to <hex>     display name, " <", address, ">" (or the address alone)
#   part <depth> <content type> <hex of the decoded content, text line ends as LF, or ->
#   text <hex>                  the text parts as UTF-16BE without CR, in document order;
#                               the bytes without CR of an octet stream that is the whole mail
import os
import sys
import email
import email.header
import email.policy
from email.message import EmailMessage
from email.mime.text import MIMEText

POLICY = email.policy.SMTP  # CR LF line ends, as mails travel

WORDS = 'Grüße aus Köln, café = 1\nzweite Zeile mit\tTab  \nand a rather long third line ' \
        'that quoted-printable has to break somewhere because it runs past the limit\n'
ASCII = 'plain ASCII = text\nsecond line\n'


def text(body, charset, cte, declared=None, into=None):
    part = into if into is not None else EmailMessage(policy=POLICY)
    part.set_content(body, subtype='plain', charset=charset, cte=cte)
    if declared:
        part.set_param('charset', declared)
    return part


def blob(data, maintype, subtype, filename=None):
    part = EmailMessage(policy=POLICY)
    part.set_content(data, maintype=maintype, subtype=subtype, filename=filename)
    return part


def mail(subject, sender, to):
    m = EmailMessage(policy=POLICY)
    m['Subject'] = subject
    m['From'] = sender
    m['To'] = to
    return m


def multipart(m, kind, children):
    # An EmailMessage made multipart by hand: the package picks the boundary.
    m.set_type('multipart/' + kind)
    for child in children:
        m.attach(child)
    return m


def mails():
    binary = bytes((i * 37 + 11) % 256 for i in range(3000))
    m = mail('caf\xe9 \u00fcber alles', '"Berg, Anna" <anna@example.org>', 'bob@example.net')
    yield 'latin1_qp', text(WORDS, 'iso-8859-1', 'quoted-printable', into=m)
    # The modern API writes every encoded word in UTF-8; the old one keeps ISO-8859-1.
    m = MIMEText(WORDS, 'plain', 'iso-8859-1', policy=email.policy.compat32.clone(linesep='\r\n'))
    m['Subject'] = email.header.Header('Gr\u00fc\u00dfe aus K\u00f6ln', 'iso-8859-1')
    m['From'] = 'Anna Berg <anna@example.org>'
    m['To'] = 'bob@example.net'
    yield 'latin1_subject', m
    m = mail('Gr\u00fc\u00dfe \u20ac', 'Anna <anna@example.org>', 'b@example.net')
    yield 'utf8_b64', text(WORDS + 'Euro \u20ac und \u00e6\n', 'utf-8', 'base64', into=m)
    m = mail('plain subject', 'a@example.org', 'Bob <b@example.net>')
    yield 'utf8_8bit_label', text(WORDS, 'utf-8', '8bit', declared='utf8', into=m)
    # One mail per charset of the reader's table; the 7-bit family carries ASCII text only,
    # which is all the reader promises for it.
    for cs, body, declared in [('iso-8859-1', WORDS, 'latin1'), ('iso-8859-1', WORDS, 'latin-1'),
                               ('iso-8859-15', WORDS, None), ('iso-8859-4', WORDS, None),
                               ('us-ascii', ASCII, None), ('iso-8859-2', ASCII, None),
                               ('windows-1252', ASCII, None), ('utf-8', WORDS, None)]:
        name = 'charset_' + (declared or cs)
        yield name, text(body, cs, 'quoted-printable', declared=declared,
                         into=mail('=?' + cs, 'a@example.org', 'b@example.net'))
    # As Python's smtplib sends them: KOI8-R text in 8 bits, ISO-2022-JP in 7.
    yield 'koi8r_8bit', text('Привет из Москвы, до свидания!\n', 'koi8-r', '8bit',
                             into=mail('Привет', 'a@example.org', 'b@example.net'))
    yield 'iso2022jp_7bit', text('こんにちは、東京から。\nさようなら\n', 'iso-2022-jp', '7bit',
                                 into=mail('日本語の件名', 'a@example.org', 'b@example.net'))
    yield 'nested', build(mail('Nested parts', 'a@example.org', 'b@example.net'), ('mixed', [
            ('alternative', [text('the plain one\n', 'utf-8', 'quoted-printable'),
                             blob(b'<p>the html one</p>\n', 'text', 'html')]),
            text('second text, Latin-1: \xe9\n', 'iso-8859-1', 'base64'),
            blob(binary, 'image', 'png', 'pic.png'),
            ('related', [blob(b'<smil/>', 'application', 'smil', 'p.smil'),
                         blob(binary[:100], 'application', 'octet-stream', 'raw.bin')]),
        ]))


CRLF = b'\r\n'


def raw(text):
    # A mail as a client writes it, given with LF line ends and in Latin-1 for its bytes.
    return text.replace('\n', '\r\n').encode('latin-1')


def b64_lines(data, width):
    import base64
    s = base64.b64encode(data).decode('ascii')
    return '\n'.join(s[i:i + width] for i in range(0, len(s), width)) + '\n'


def client_mails():
    # Outlook: windows-1252 quoted-printable text beside its HTML twin, the euro sign,
    # dashes and curly quotes (0x80-0x9F), and a subject in a windows-1252 encoded word.
    yield 'outlook_cp1252', raw(
        'From: Hans Berg <hans@example.com>\nTo: 4712345678@sms.example.net\n'
        'Subject: =?windows-1252?Q?Angebot_=96_100_=80_=93g=FCnstig=94?=\n'
        'Thread-Topic: Angebot\nContent-Language: de-DE\nX-MS-Has-Attach:\nMIME-Version: 1.0\n'
        'Content-Type: multipart/alternative;\n\tboundary="_000_DB9PR0112345ABCDE_"\n\n'
        '--_000_DB9PR0112345ABCDE_\n'
        'Content-Type: text/plain; charset="windows-1252"\n'
        'Content-Transfer-Encoding: quoted-printable\n\n'
        'Der Preis betr=E4gt 100 =80 =96 =93g=FCnstig=94, sagt =91er=92=85\n'
        'Gr=FC=DFe, Hans\n\n'
        '--_000_DB9PR0112345ABCDE_\n'
        'Content-Type: text/html; charset="windows-1252"\n'
        'Content-Transfer-Encoding: quoted-printable\n\n'
        '<html><body><p>Der Preis betr=E4gt 100 =80</p></body></html>\n\n'
        '--_000_DB9PR0112345ABCDE_--\n')
    # Apple Mail: RFC 2231 names (percent-encoded UTF-8, a name split in two), a subject
    # of encoded words folded over two lines, and a text/plain file sent as an attachment.
    pdf = b'%PDF-1.4\n' + bytes(range(256))
    yield 'applemail_rfc2231', raw(
        'From: Anna Berg <anna@example.org>\nTo: 4712345678@sms.example.net\n'
        'Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe_aus?=\n =?utf-8?Q?_K=C3=B6ln?=\n'
        'Mime-Version: 1.0 (Mac OS X Mail 16.0 \\(3731.500.231\\))\n'
        'Content-Type: multipart/mixed;\n\tboundary="Apple-Mail=_8A1F0E2C-1B2B-4C4D-9E5E-0F1A2B3C4D5E"\n\n\n'
        '--Apple-Mail=_8A1F0E2C-1B2B-4C4D-9E5E-0F1A2B3C4D5E\n'
        'Content-Transfer-Encoding: quoted-printable\n'
        'Content-Type: text/plain;\n\tcharset=utf-8\n\n'
        'Die Rechnung f=C3=BCr M=C3=A4rz liegt bei.\n\n'
        '--Apple-Mail=_8A1F0E2C-1B2B-4C4D-9E5E-0F1A2B3C4D5E\n'
        'Content-Disposition: attachment;\n\tfilename*=utf-8\'\'%E2%82%AC%20Rechnung.pdf\n'
        'Content-Type: application/pdf;\n\tx-unix-mode=0644;\n\tname*=utf-8\'\'%E2%82%AC%20Rechnung.pdf\n'
        'Content-Transfer-Encoding: base64\n\n' + b64_lines(pdf, 76) + '\n'
        '--Apple-Mail=_8A1F0E2C-1B2B-4C4D-9E5E-0F1A2B3C4D5E\n'
        'Content-Disposition: attachment;\n'
        '\tfilename*0*=utf-8\'\'Sehr%20lange%20Liste%20f%C3%BCr%20;\n\tfilename*1*=M%C3%A4rz;\n'
        '\tfilename*2=".txt"\n'
        'Content-Type: text/plain;\n\tcharset=us-ascii\n\n'
        'not message text\n\n'
        '--Apple-Mail=_8A1F0E2C-1B2B-4C4D-9E5E-0F1A2B3C4D5E--\n')
    # Webmail: UTF-8 in base64 lines of 76 characters, and the same text in lines that
    # break inside a 4-character group, as some relays rewrap it.
    words = ('Grüße aus Köln \u20ac \u2013 \u201ezitiert\u201c, ' * 6 + '\n').encode('utf-8')
    for name, width in (('webmail_b64_76', 76), ('webmail_b64_broken', 70)):
        yield name, raw(
            'From: a@example.org\nTo: 4712345678@sms.example.net\nSubject: webmail\n'
            'MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8; format=flowed\n'
            'Content-Transfer-Encoding: base64\n\n') + raw(b64_lines(words, width))
    # Parameters as RFC 2045 writes them: quoted strings holding ';' and escaped quotes.
    yield 'quoted_params', raw(
        'From: a@example.org\nTo: b@example.net\nSubject: params; with "quotes"\n'
        'MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary="b;1"\n\n'
        '--b;1\nContent-Type: text/plain; charset="iso-8859-15"\n'
        'Content-Transfer-Encoding: 8bit\n\nPreis 5 \xa4\n'
        '--b;1\nContent-Type: application/pdf; name="a;b \\"c\\".pdf"\n'
        'Content-Disposition: attachment; filename="a;b \\"c\\".pdf"\n'
        'Content-Transfer-Encoding: base64\n\nJVBERg==\n'
        '--b;1--\n')
    # A charset nobody knows: its ASCII stays, each other byte is a replacement character.
    yield 'unknown_charset', raw(
        'From: a@example.org\nTo: b@example.net\n'
        'Subject: =?iso-8859-2?B?vmx1dG916Gv9?= =?koi8-r?B?8NLJ18XU?=\n'
        'MIME-Version: 1.0\nContent-Type: text/plain; charset=x-no-such-charset\n'
        'Content-Transfer-Encoding: 8bit\n\ncaf\xe9 ok\n')


def build(m, node):
    # node: (kind, children), each child a leaf or another (kind, children).
    kind, children = node
    return multipart(m, kind, [c if not isinstance(c, tuple)
                               else build(EmailMessage(policy=POLICY), c) for c in children])


def hexs(b):
    return b.hex() if b else ''


def addr(header):
    if header is None:
        return ''
    a = header.addresses[0]
    return a.display_name + ' <' + a.addr_spec + '>' if a.display_name else a.addr_spec


def describe(m):
    lines = ['subject ' + hexs(str(m['Subject'] or '').encode('utf-8')),
             'from ' + hexs(addr(m['From']).encode('utf-8')),
             'to ' + hexs(addr(m['To']).encode('utf-8'))]
    body = b''

    def walk(part, depth):
        nonlocal body
        ctype = part.get_content_type()
        if part.is_multipart():
            lines.append('part %d %s -' % (depth, ctype))
            for child in part.iter_parts():
                walk(child, depth + 1)
            return
        data = part.get_payload(decode=True) or b''
        if part.get_content_maintype() == 'text':
            data = data.replace(b'\r\n', b'\n')
        lines.append('part %d %s %s' % (depth, ctype, hexs(data) or '-'))
        if part.get_filename() is not None:
            lines.append('name ' + hexs(part.get_filename().encode('utf-8')))
        if ctype == 'text/plain' and not part.is_attachment():
            try:
                content = part.get_content()
            except LookupError:
                # A charset Python does not know either: its ASCII, the rest replaced.
                content = part.get_payload(decode=True).decode('ascii', 'replace')
            body += content.replace('\r', '').encode('utf-16-be')
        elif ctype == 'application/octet-stream' and depth == 0:
            body += data.replace(b'\r', b'')
    walk(m, 0)
    lines.append('text ' + hexs(body))
    return '\n'.join(lines) + '\n'


def main():
    if sys.argv[1] == '--describe':
        # What the package reads in a mail written by someone else, on standard output.
        with open(sys.argv[2], 'rb') as f:
            sys.stdout.write(describe(email.message_from_binary_file(f, policy=email.policy.default)))
        return
    for name, m in list(mails()) + list(client_mails()):
        raw = m if isinstance(m, bytes) else m.as_bytes()
        with open(os.path.join(sys.argv[1], name + '.eml'), 'wb') as f:
            f.write(raw)
        # What the package reads back from the bytes, not what it was handed.
        again = email.message_from_bytes(raw, policy=email.policy.default)
        with open(os.path.join(sys.argv[1], name + '.want'), 'w') as f:
            f.write(describe(again))


main()
