// Secrets as logs and pages show them. Passwords, client secrets, tokens and Authorization
// headers reach no log at any level and no page: each is shown as SECRET_SHOWN, whichever
// protocol carried it. Log files and admin pages are read by more people than the secrets
// are meant for.
// - secret_name: whether a parameter, header, JSON member or configuration key holds one.
// - secret_mask / secret_append_masked: free text (a query string, a form or JSON body,
//   header lines) with the value of every secret name replaced.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

struct vbuf_t;

#define SECRET_SHOWN "***"

// True for a name that holds a secret, compared without regard to case: one containing
// "pass", "pwd", "secret", "token" or "authorization", the names "apikey", "api_key" and
// "api-key", and the option numbers of PASSWORD and NEWPASSWORD (23 and 24, also written
// in hexadecimal or octal), which HTTP clients may give as parameter names.
bool secret_name(std::string_view name);

// The text with the value after every secret name replaced by SECRET_SHOWN:
// - name=value, up to "&", ";", ",", white space or a quote ("PASSWORD=x&A=b");
// - "name": "value" and name="value", the quoted value up to its closing quote;
// - Name: value, unquoted, up to the end of the line (a header line; its scheme word, such
//   as "Basic", is kept).
// Everything else is copied unchanged.
std::string secret_mask(std::string_view text);
// The same, appended to out.
void secret_append_masked(vbuf_t *out, const char *text, size_t len);
