// Reads one mail (the file named on the command line) with the mailparser library and
// prints what it found, one line per item, texts in hexadecimal (UTF-8 for decoded text,
// raw bytes for attachments):
//   subject <hex>   from <hex>   to <hex>   text <hex>   html <hex>
//   attachment <content type> <filename or -> <content id or -> <hex>
'use strict';
const fs = require('fs');
const { simpleParser } = require('mailparser');

const hex = (s) => Buffer.from(s === undefined || s === false ? '' : s, 'utf8').toString('hex');

simpleParser(fs.readFileSync(process.argv[2]), { skipHtmlToText: true, skipTextToHtml: true,
                                                  skipImageLinks: true, keepCidLinks: true })
    .then((m) => {
        const out = [];
        out.push('subject ' + hex(m.subject));
        out.push('from ' + hex(m.from ? m.from.text : ''));
        out.push('to ' + hex(m.to ? m.to.text : ''));
        out.push('text ' + hex(m.text));
        out.push('html ' + hex(m.html));
        for (const a of m.attachments) {
            out.push(['attachment', a.contentType, a.filename || '-', a.contentId || '-',
                      a.content.toString('hex')].join(' '));
        }
        process.stdout.write(out.join('\n') + '\n');
    })
    .catch((e) => {
        process.stderr.write('mail_parse: ' + e.message + '\n');
        process.exit(1);
    });
