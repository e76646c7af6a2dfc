#pragma once
// The status page: one HTML document with its style and script inline, which reads
// /status.json every two seconds and draws it. No resource comes from anywhere else.

#include <string>

struct StatusPage {
    std::string html;
    // The Content-Security-Policy it is served with: nothing but its own style and script (by
    // their hashes) and fetches of this origin.
    std::string policy;
};

// Built once, on the first call.
const StatusPage& TheStatusPage();
