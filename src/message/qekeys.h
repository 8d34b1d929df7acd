// Keys whose place in a queue entry is fixed: the option members, the header fields and
// the plain fields. Where each one lives, and how it is read and deleted, is the table
// qe_keys in qeoption.cpp. Shared by the queue entry's sources only.
#pragma once

#define QEK_ID 1
#define QEK_SOURCEADDR 2
#define QEK_SOURCEADDRTON 3
#define QEK_SOURCEADDRNPI 4
#define QEK_SOURCESUBADDRESS 5
#define QEK_SOURCEPORT 6
#define QEK_DESTADDR 8
#define QEK_DESTADDRTON 9
#define QEK_DESTADDRNPI 10
#define QEK_DESTPORT 12
#define QEK_UDH 14
#define QEK_MESSAGE 16
#define QEK_MESSAGELEN 17
#define QEK_VP 18
#define QEK_DLR 19
#define QEK_DELTIME 20
#define QEK_USERNAME 22
#define QEK_MSGTYPE 25
#define QEK_MSGCLASS 27
#define QEK_CHARCODE 28
#define QEK_PRIORITY 32
#define QEK_REMOTEIP 34
#define QEK_SMSCOP 36
#define QEK_ROUTE 38
#define QEK_MESSAGEMODE 42
#define QEK_CONNECTOR 59
#define QEK_STATUS 61
#define QEK_SMSCID 64
#define QEK_CONCATSMSREF 73
#define QEK_CONCATSMSSEQ 74
#define QEK_CONCATSMSMAX 75
#define QEK_INSTANCE 91
#define QEK_STARTSECS 93
#define QEK_STARTMSECS 94
#define QEK_ENDSECS 95
#define QEK_ENDMSECS 96
#define QEK_DCS 113
#define QEK_QPRIORITY 118
#define QEK_XUSERNAME 119
#define QEK_PDUSEQMAX 133
#define QEK_ORIGSOURCEADDR 134
#define QEK_ORIGDESTADDR 135
#define QEK_CHARGE 191
#define QEK_CHARGE_COST 192
#define QEK_CHARGE_RESELLER 201
#define QEK_MESSAGE_NOT_PERSISTED 212
