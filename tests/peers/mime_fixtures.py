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
    yield 'nested', build(mail('Nested parts', 'a@example.org', 'b@example.net'), ('mixed', [
            ('alternative', [text('the plain one\n', 'utf-8', 'quoted-printable'),
                             blob(b'<p>the html one</p>\n', 'text', 'html')]),
            text('second text, Latin-1: \xe9\n', 'iso-8859-1', 'base64'),
            blob(binary, 'image', 'png', 'pic.png'),
            ('related', [blob(b'<smil/>', 'application', 'smil', 'p.smil'),
                         blob(binary[:100], 'application', 'octet-stream', 'raw.bin')]),
        ]))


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
        if ctype == 'text/plain':
            body += part.get_content().replace('\r', '').encode('utf-16-be')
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
    for name, m in mails():
        raw = m.as_bytes()
        with open(os.path.join(sys.argv[1], name + '.eml'), 'wb') as f:
            f.write(raw)
        # What the package reads back from the bytes, not what it was handed.
        again = email.message_from_bytes(raw, policy=email.policy.default)
        with open(os.path.join(sys.argv[1], name + '.want'), 'w') as f:
            f.write(describe(again))


main()
