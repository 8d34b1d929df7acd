// A mail server made with the npm smtp-server library, for tests of the gateway's SMTP
// client. Argument: a JSON object of options, all optional:
//   auth     mechanisms offered (["PLAIN", "LOGIN", "CRAM-MD5", "XOAUTH2"]); none: no AUTH
//   users    {name: password} for PLAIN, LOGIN and CRAM-MD5
//   token    the bearer token XOAUTH2 takes (for any user of users)
//   size     the SIZE it announces and enforces
//   tls      a PEM file with certificate and key: STARTTLS is offered
//   dsn      true: DSN is announced (the library hides it by default)
//   hide     extensions it does not announce (e.g. ["SMTPUTF8"])
// Prints "listening port=P" once listening, then one line per event, texts in hexadecimal:
//   auth method=M user=U ok=1|0
//   mail from=HEX secure=1|0 args=HEX(JSON: {args, dsn} of MAIL as the library read them)
//   rcpt to=HEX args=HEX(JSON: {args, dsn} of RCPT)
//   data hex=HEX
'use strict';
const fs = require('fs');
const { SMTPServer } = require('smtp-server');

const opts = JSON.parse(process.argv[2] || '{}');
const out = (line) => process.stdout.write(line + '\n');
const hex = (s) => Buffer.from(s === undefined || s === null ? '' : String(s), 'utf8').toString('hex');
const users = opts.users || {};

const config = {
    secure: false,
    authMethods: opts.auth || [],
    authOptional: !(opts.auth && opts.auth.length),
    allowInsecureAuth: true,
    disabledCommands: (opts.auth && opts.auth.length) ? [] : ['AUTH'],
    hideSTARTTLS: !opts.tls,
    size: opts.size || 0,
    hideDSN: !opts.dsn,
    logger: false,
    onAuth(auth, session, cb) {
        let ok;
        if (auth.method === 'XOAUTH2')
            ok = users[auth.username] !== undefined && auth.accessToken === opts.token;
        else if (auth.method === 'CRAM-MD5')
            ok = users[auth.username] !== undefined && auth.validatePassword(users[auth.username]);
        else
            ok = users[auth.username] !== undefined && users[auth.username] === auth.password;
        out(`auth method=${auth.method} user=${auth.username} ok=${ok ? 1 : 0}`);
        if (ok) cb(null, { user: auth.username });
        else cb(new Error('Invalid username or password'));
    },
    onMailFrom(address, session, cb) {
        out(`mail from=${hex(address.address)} secure=${session.secure ? 1 : 0} args=${hex(JSON.stringify({ args: address.args || {}, dsn: session.envelope.dsn || {} }))}`);
        cb();
    },
    onRcptTo(address, session, cb) {
        out(`rcpt to=${hex(address.address)} args=${hex(JSON.stringify({ args: address.args || {}, dsn: address.dsn || {} }))}`);
        cb();
    },
    onData(stream, session, cb) {
        const chunks = [];
        stream.on('data', (c) => chunks.push(c));
        stream.on('end', () => {
            out(`data hex=${Buffer.concat(chunks).toString('hex')}`);
            cb(null, 'Ok: queued as N' + Date.now());
        });
    },
};
for (const h of opts.hide || []) config['hide' + h] = true;
if (opts.tls) {
    const pem = fs.readFileSync(opts.tls);
    config.key = pem;
    config.cert = pem;
}
const server = new SMTPServer(config);
server.on('error', (e) => out(`error ${String(e.message).replace(/\s+/g, '_')}`));
server.listen(0, '127.0.0.1', () => out(`listening port=${server.server.address().port}`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
