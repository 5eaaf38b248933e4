// What is wrong with a value the service refused, in the words of the
// rules it applies (platform/vetra).
#pragma once

#include <string>

// One sentence, without the value itself, so a password never shows; empty
// when the rules find nothing wrong (a service of another version).
std::string ctl_explain_proxy(const char *url);

// One sentence naming the faulty entry by its position and showing it (an
// entry holds no secret); empty as above.
std::string ctl_explain_no_proxy(const char *list);
