#include "runtime/secret.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "message/mgpkeys.h"

namespace {

// What the masking leaves of the texts that logs and pages show: queries and forms, JSON
// bodies, header lines and statements. Only the secret values go; the rest stays as it was.
TEST(Secret, SecretValuesAreHiddenInEveryFormAndNothingElse)
{
    struct Case {
        const char *text;
        const char *shown;
    } cases[] = {
        {"/bin/send?USERNAME=app&PASSWORD=s3cr%26t&DESTADDR=4670", "/bin/send?USERNAME=app&PASSWORD=***&DESTADDR=4670"},
        {"USERNAME=app&password=s3cret", "USERNAME=app&password=***"},
        {"UserID=gw&Password=s3cret&Func=1", "UserID=gw&Password=***&Func=1"},
        {"/send?user=gw&pwd=s3cret&pass=other", "/send?user=gw&pwd=***&pass=***"},
        // A password given by its option number, as requests may name options.
        {"USERNAME=app&23=s3cret&0x17=s3cret&030=new", "USERNAME=app&23=***&0x17=***&030=***"},
        {"grant_type=client_credentials&client_id=app&client_secret=s3cret",
         "grant_type=client_credentials&client_id=app&client_secret=***"},
        {"{\"username\": \"app\", \"password\": \"s3\\\"cret\", \"message\": \"hi\"}",
         "{\"username\": \"app\", \"password\": \"***\", \"message\": \"hi\"}"},
        {"{\"access_token\":\"abc.def\",\"token_type\":\"Bearer\",\"expires_in\":3600}",
         "{\"access_token\":\"***\",\"token_type\":\"***\",\"expires_in\":3600}"},
        {"{\"23\": 1234, \"dcs\": 8}", "{\"23\": ***, \"dcs\": 8}"},
        {"Authorization: Basic dXNlcjpwYXNz\r\nX-Api-Key: k3y\r\nAccept: */*\r\n",
         "Authorization: Basic ***\r\nX-Api-Key: ***\r\nAccept: */*\r\n"},
        {"Proxy-Authorization: Bearer t0k\r\nX-Auth-Token: t0k\r\n",
         "Proxy-Authorization: Bearer ***\r\nX-Auth-Token: ***\r\n"},
        {"<pap password=\"s3cret\" id='1'>", "<pap password=\"***\" id='1'>"},
        {"SELECT 1 FROM c WHERE c.client_id='app' AND UPPER(c.client_secret)='ABCD'",
         "SELECT 1 FROM c WHERE c.client_id='app' AND UPPER(c.client_secret)='***'"},
        // Times, ports and addresses that look like name and value are left alone.
        {"at 10:23:45, port 23, http://host:23/x?DESTADDR=23", "at 10:23:45, port 23, http://host:23/x?DESTADDR=23"},
        {"MESSAGE=Passport+ready&SOURCEADDR=4670", "MESSAGE=Passport+ready&SOURCEADDR=4670"},
        {"PASSWORD=&USERNAME=app", "PASSWORD=&USERNAME=app"},
        {"", ""},
    };
    for (const Case &k : cases)
        EXPECT_EQ(secret_mask(k.text), k.shown) << k.text;
}

// Requests may name the password by its option number; the rule knows those numbers.
TEST(Secret, OptionNumbersOfThePasswordsAreSecretNames)
{
    for (int key : {MGP_KEY_PASSWORD, MGP_KEY_NEWPASSWORD}) {
        char hex[16], oct[16];
        snprintf(hex, sizeof hex, "0x%x", key);
        snprintf(oct, sizeof oct, "0%o", key);
        for (const std::string &name : {std::to_string(key), std::string(hex), std::string(oct)})
            EXPECT_TRUE(secret_name(name)) << name;
    }
    EXPECT_FALSE(secret_name("8"));
    EXPECT_FALSE(secret_name("USERNAME"));
}

} // namespace
