// An ESME made with the npm smpp library, for tests of the gateway's incoming SMPP
// connector. Arguments: port system_id password version (34 or 50) [tls]; with "tls" it
// connects over TLS without checking the gateway's certificate. Binds as transceiver
// and prints "bind_resp status=S"; then prints every PDU it gets as one line (command and
// key=value fields) and answers deliver_sm.
// Commands on standard input, one per line, each acknowledged with "ok <command>":
//   submit SRC DST HEX   submit_sm with those bytes (data_coding 0)
//   submitrd SRC DST HEX the same, asking for a receipt (registered_delivery 1)
//   submitudh SRC DST HEX the same with a user data header at the start of the bytes
//                        (esm_class 0x40) and a receipt asked for
//   submitx SRC DST DCS ESM RD HEX  submit_sm with that data_coding, esm_class and
//                        registered_delivery (decimal), the bytes as they are (a header
//                        too, with ESM 64)
//   bulk N SRC DST [RD [W]]  N submit_sm, the i-th (from 0) to DST+i with the text "m<i>"
//                        and registered_delivery RD (default 0), at most W of them unanswered
//                        at a time (default: all at once); each answer is also printed
//                        as "bulk_resp i=I status=S message_id=ID"
//   killat K PID         SIGKILL to process PID at the K-th answer of the next bulk: a test
//                        that kills the daemon mid-submission, since the test reads these
//                        lines later than they come
//   enquire | unbind     send enquire_link or unbind
//   query ID SRC         query_sm for message ID submitted from SRC
//   cancel ID            cancel_sm of message ID
//   replace ID SRC HEX   replace_sm of message ID from SRC with those bytes
//   raw HEX              write the bytes as they are (malformed PDUs)
'use strict';
const smpp = require('smpp');
const readline = require('readline');

const [port, systemId, password, version, transport] = process.argv.slice(2);
const tls = transport === 'tls';
const out = (line) => process.stdout.write(line + '\n');
let killAt = null;
const hex = (b) => (Buffer.isBuffer(b) && b.length ? b.toString('hex').toUpperCase() : '-');

const filter = smpp.PDU.prototype._filter;
smpp.PDU.prototype._filter = function (func) {
    if (func === 'decode')
        this.raw_sm = Buffer.isBuffer(this.short_message) ? this.short_message : null;
    return filter.call(this, func);
};

const session = smpp.connect({ url: `${tls ? 'ssmpp' : 'smpp'}://127.0.0.1:${port}`,
                               interface_version: parseInt(version, 16), rejectUnauthorized: false });
session.on(tls ? 'secureConnect' : 'connect', () => {
    session.bind_transceiver({ system_id: systemId, password: password }, (pdu) => {
        out(`bind_resp status=${pdu.command_status} system_id=${pdu.system_id || '-'}`);
    });
});
session.on('pdu', (pdu) => {
    if (pdu.command === 'bind_transceiver_resp') return;
    out(`${pdu.command} seq=${pdu.sequence_number} status=${pdu.command_status}` +
        (pdu.command === 'deliver_sm' ? ` esm=${pdu.esm_class} src=${pdu.source_addr} dst=${pdu.destination_addr} sm=${hex(pdu.raw_sm)}` +
                                       (pdu.receipted_message_id !== undefined ? ` receipted=${pdu.receipted_message_id}` : '') : '') +
        (pdu.message_id !== undefined ? ` message_id=${pdu.message_id || '-'}` : '') +
        (pdu.message_state !== undefined ? ` message_state=${pdu.message_state}` : ''));
    if (pdu.command === 'deliver_sm' || pdu.command === 'enquire_link' || pdu.command === 'unbind')
        session.send(pdu.response());
});
session.on('close', () => { out('close'); process.exit(0); });
session.on('error', (e) => out(`error ${String(e.message).replace(/\s+/g, '_')}`));

readline.createInterface({ input: process.stdin }).on('line', (line) => {
    const f = line.trim().split(/\s+/);
    if (f[0] === 'submit')
        session.submit_sm({ source_addr: f[1], destination_addr: f[2], short_message: Buffer.from(f[3], 'hex') });
    else if (f[0] === 'submitpayload')
        session.submit_sm({ source_addr: f[1], destination_addr: f[2], message_payload: Buffer.from(f[3], 'hex') });
    else if (f[0] === 'submitrd')
        session.submit_sm({ source_addr: f[1], destination_addr: f[2], short_message: Buffer.from(f[3], 'hex'),
                            registered_delivery: 1 });
    else if (f[0] === 'submitudh')
        session.submit_sm({ source_addr: f[1], destination_addr: f[2], short_message: Buffer.from(f[3], 'hex'),
                            esm_class: 0x40, registered_delivery: 1 });
    else if (f[0] === 'submitx')
        session.submit_sm({ source_addr: f[1], destination_addr: f[2], data_coding: Number(f[3]),
                            esm_class: Number(f[4]), registered_delivery: Number(f[5]),
                            short_message: Buffer.from(f[6], 'hex') });
    else if (f[0] === 'killat') killAt = { answers: Number(f[1]), pid: Number(f[2]) };
    else if (f[0] === 'bulk') {
        const n = Number(f[1]), window = Number(f[5] || 0) || n;
        const kill = killAt;
        killAt = null;
        let next = 0, open = 0, answered = 0;
        const more = () => {
            for (; next < n && open < window; next++, open++) {
                const i = next;
                session.submit_sm({ source_addr: f[2], destination_addr: String(Number(f[3]) + i),
                                    short_message: Buffer.from(`m${i}`), registered_delivery: Number(f[4] || 0) },
                                  (pdu) => {
                                      out(`bulk_resp i=${i} status=${pdu.command_status} message_id=${pdu.message_id || '-'}`);
                                      if (kill && ++answered === kill.answers)
                                          process.kill(kill.pid, 'SIGKILL');
                                      open--;
                                      more();
                                  });
            }
        };
        more();
    }
    else if (f[0] === 'enquire') session.enquire_link();
    else if (f[0] === 'unbind') session.unbind();
    else if (f[0] === 'query')
        session.query_sm({ message_id: f[1], source_addr: f[2] });
    else if (f[0] === 'cancel')
        session.cancel_sm({ message_id: f[1] });
    else if (f[0] === 'replace')
        session.replace_sm({ message_id: f[1], source_addr: f[2], short_message: Buffer.from(f[3], 'hex') });
    else if (f[0] === 'raw') session.socket.write(Buffer.from(f[1], 'hex'));
    out(`ok ${f[0]}`);
}).on('close', () => process.exit(0));
