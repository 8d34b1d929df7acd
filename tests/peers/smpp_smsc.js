// An SMSC made with the npm smpp library, for tests of the gateway's outgoing SMPP
// connector. Listens on a loopback port, the one given as its first argument or else one
// the kernel picks, and prints "listening port=N". A second argument names a PEM file with
// a certificate and its key: the SMSC then speaks TLS.
// Every PDU it gets is printed as one line: the command, then key=value fields; byte
// values in hexadecimal, as they arrived (before the library decodes them).
// Commands on standard input, one per line, each acknowledged with "ok <command>":
//   hold N        hold the responses to the next N submits, then answer them in reverse
//   status S [N]  answer the next N (default 1) submits with command_status S (decimal)
//   deliver SRC DST HEX   send a deliver_sm with those bytes (data_coding 0)
//   receipts STAT STATE   from now on, after answering a submit that asks for a receipt,
//                 send its receipt: deliver_sm with esm_class 0x04, the text
//                 "id:ID sub:001 dlvrd:001 submit date:... done date:... stat:STAT err:000 text:"
//                 and the TLVs receipted_message_id ID and message_state STATE
//                 Receipts go out on the newest session bound to receive (a receiver or
//                 transceiver bind), as an SMSC does to a split transmitter/receiver pair.
//   receipt ID STAT       send such a receipt for message ID now, whatever was submitted
//   receiptfirst  from now on a receipt goes out before the submit's response
//   redeliver     from now on a receipt the gateway has not answered with status 0 is sent
//                 again: on the next session (after the bind) and, when refused, after 200 ms
//   enquire | unbind      send enquire_link or unbind
//   idprefix P    from now on, message ids are P followed by the number
// A query_sm is answered with message_state 1 (en route), a cancel_sm with status 0.
'use strict';
const smpp = require('smpp');
const readline = require('readline');

// Keep the bytes of the messages as they came: the library decodes them in place.
const filter = smpp.PDU.prototype._filter;
smpp.PDU.prototype._filter = function (func) {
    if (func === 'decode') {
        this.raw_sm = Buffer.isBuffer(this.short_message) ? this.short_message : null;
        this.raw_payload = Buffer.isBuffer(this.message_payload) ? this.message_payload : null;
    }
    return filter.call(this, func);
};

const hex = (b) => (b && b.length ? b.toString('hex').toUpperCase() : '-');
const out = (line) => process.stdout.write(line + '\n');
let session = null;
let receiver = null; // the newest session bound to receive
let holding = 0;
const held = [];
const statuses = [];
let msgid = 1000;
let idprefix = '';
let receipts = null;
let receiptfirst = false;
let redeliver = false;
// Receipts not yet answered with status 0, by message id (redeliver).
const unanswered = new Map();

function send_receipt(id, r) {
    const s = receiver || session;
    s.deliver_sm(r, (resp) => {
        if (!redeliver) return;
        if (resp.command_status === 0) unanswered.delete(id);
        else setTimeout(() => { if ((receiver || session) === s && unanswered.has(id)) send_receipt(id, r); }, 200);
    });
}

function receipt_text(id, stat) {
    const d = new Date();
    const two = (n) => String(n).padStart(2, '0');
    const date = two(d.getFullYear() % 100) + two(d.getMonth() + 1) + two(d.getDate()) + two(d.getHours()) + two(d.getMinutes());
    return Buffer.from(`id:${id} sub:001 dlvrd:001 submit date:${date} done date:${date} stat:${stat} err:000 text:`);
}

function receipt_of(pdu, id) {
    const r = { source_addr: pdu.destination_addr, destination_addr: pdu.source_addr, esm_class: 0x04,
                short_message: receipt_text(id, receipts.stat),
                receipted_message_id: id, message_state: receipts.state };
    if (redeliver) unanswered.set(id, r);
    send_receipt(id, r);
}

function answer_message(pdu, s) {
    const status = statuses.length ? statuses.shift() : 0;
    const resp = status === 0 ? { message_id: idprefix + String(++msgid) } : { command_status: status };
    if (status === 0 && receipts && (pdu.registered_delivery & 3)) {
        const id = resp.message_id;
        if (receiptfirst) receipt_of(pdu, id);
        else setImmediate(() => receipt_of(pdu, id));
    }
    if (holding > 0) {
        held.push([pdu, resp, s]);
        if (held.length === holding) {
            holding = 0;
            while (held.length) {
                const [p, r, hs] = held.pop();
                hs.send(p.response(r));
            }
        }
        return;
    }
    s.send(pdu.response(resp));
}

const fs = require('fs');
const pem = process.argv[3] ? fs.readFileSync(process.argv[3]) : null;
const server = smpp.createServer(pem ? { key: pem, cert: pem } : {}, (s) => {
    session = s;
    for (const cmd of ['bind_transceiver', 'bind_transmitter', 'bind_receiver']) {
        s.on(cmd, (pdu) => {
            out(`${cmd} system_id=${pdu.system_id} password=${pdu.password} version=${pdu.interface_version.toString(16)} seq=${pdu.sequence_number}`);
            s.send(pdu.response({ system_id: 'NODESMSC' }));
            if (cmd === 'bind_transmitter') return;
            receiver = s;
            for (const [id, r] of unanswered) send_receipt(id, r);
        });
    }
    for (const cmd of ['submit_sm', 'data_sm']) {
        s.on(cmd, (pdu) => {
            out(`${cmd} seq=${pdu.sequence_number} esm=${pdu.esm_class} dcs=${pdu.data_coding} ` +
                `regdel=${pdu.registered_delivery} src=${pdu.source_addr} dst=${pdu.destination_addr} ` +
                `sm=${hex(pdu.raw_sm)} payload=${hex(pdu.raw_payload)}` +
                (pdu.short_message && typeof pdu.short_message.message === 'string'
                    ? ` text=${hex(Buffer.from(pdu.short_message.message, 'utf8'))}` : ''));
            answer_message(pdu, s);
        });
    }
    s.on('query_sm', (pdu) => {
        out(`query_sm seq=${pdu.sequence_number} message_id=${pdu.message_id} src=${pdu.source_addr}`);
        s.send(pdu.response({ message_id: pdu.message_id, final_date: '', message_state: 1, error_code: 0 }));
    });
    s.on('cancel_sm', (pdu) => {
        out(`cancel_sm seq=${pdu.sequence_number} message_id=${pdu.message_id} src=${pdu.source_addr} dst=${pdu.destination_addr}`);
        s.send(pdu.response());
    });
    s.on('enquire_link', (pdu) => { out(`enquire_link seq=${pdu.sequence_number}`); s.send(pdu.response()); });
    s.on('unbind', (pdu) => { out(`unbind seq=${pdu.sequence_number}`); s.send(pdu.response()); });
    for (const cmd of ['enquire_link_resp', 'unbind_resp', 'deliver_sm_resp', 'generic_nack']) {
        s.on(cmd, (pdu) => out(`${cmd} seq=${pdu.sequence_number} status=${pdu.command_status}`));
    }
    s.on('close', () => { if (receiver === s) receiver = null; out('close'); });
    s.on('error', (e) => out(`error ${String(e.message).replace(/\s+/g, '_')}`));
});

server.listen(Number(process.argv[2] || 0), '127.0.0.1', () => out(`listening port=${server.address().port}`));

readline.createInterface({ input: process.stdin }).on('line', (line) => {
    const f = line.trim().split(/\s+/);
    if (f[0] === 'hold') holding = Number(f[1]);
    else if (f[0] === 'status') for (let i = 0; i < Number(f[2] || 1); i++) statuses.push(Number(f[1]));
    else if (f[0] === 'deliver')
        session.deliver_sm({ source_addr: f[1], destination_addr: f[2], short_message: Buffer.from(f[3], 'hex') });
    else if (f[0] === 'receipts') receipts = { stat: f[1], state: Number(f[2]) };
    else if (f[0] === 'receipt')
        send_receipt(f[1], { source_addr: '46700000000', destination_addr: '4600000', esm_class: 0x04,
                             short_message: receipt_text(f[1], f[2]), receipted_message_id: f[1] });
    else if (f[0] === 'idprefix') idprefix = f[1];
    else if (f[0] === 'receiptfirst') receiptfirst = true;
    else if (f[0] === 'redeliver') redeliver = true;
    else if (f[0] === 'enquire') session.enquire_link();
    else if (f[0] === 'unbind') session.unbind();
    out(`ok ${f[0]}`);
}).on('close', () => process.exit(0));
