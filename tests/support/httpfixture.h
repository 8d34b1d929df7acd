// The request handlers of the HTTP server on an incoming HTTP connector "in": its users
// come from a users file ("alice pw" and "admin pw ADMIN"), what it receives routes to the
// loop connector "out" (routing refuses a destination listed in noroute with 20), and
// requests are built by hand on its instance, as the server leaves them for a handler:
// status 200 and the reply kind set.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/ccregistry.h"
#include "support/loopproto.h"
#include "support/testutil.h"
#include "web/httprequest.h"

struct QE;

struct HttpHandlerTest : ::testing::Test {
    TempLogServer logs;
    ConnectorRegistry registry;
    LoopConnector in{"in"};
    LoopConnector out{"out"};
    static std::set<std::string> noroute;

    void SetUp() override;
    void TearDown() override;

    // A GET of target (path and query), or a POST of body with its kind and charset.
    http_request_t *get(const std::string &target,
                        http_contenttype_t reply = HTTP_CONTENTTYPE_TEXT);
    http_request_t *post(const std::string &target, const std::string &body,
                         http_contenttype_t kind, int charset = 32,
                         http_contenttype_t reply = HTTP_CONTENTTYPE_TEXT);
    // The entries queued on "out", borrowed, in queue order.
    std::vector<QE *> queued();
    // The instance's logged-in user name, "" for none.
    std::string logged_in();
};

// The reply body.
std::string body_of(const http_request_t *req);
