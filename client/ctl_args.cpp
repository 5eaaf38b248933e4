#include "ctl_args.h"

#include <cstring>

#include <glib.h>

int ctl_first_non_utf8_argument(int argc, char *const *argv)
{
    for (int i = 1; i < argc; ++i) {
        if (!g_utf8_validate(argv[i], -1, nullptr))
            return i;
    }
    return 0;
}

std::string ctl_user_name_problem(std::string_view user)
{
    if (user.empty())
        return "--user needs a name";
    // The proxy splits the decoded "user:password" at its first ":", so an
    // encoded one would move the rest of the name into the password.
    if (user.find(':') != std::string_view::npos)
        return "a user name with \":\" cannot be used: Basic authentication sends "
               "USER:PASSWORD and the proxy takes the first \":\" for the end of the name";
    return "";
}

bool ctl_hide_password_in_argument(char *argument)
{
    char *const scheme_end = std::strstr(argument, "://");
    if (scheme_end == nullptr)
        return false;
    char *const authority = scheme_end + 3;
    // As the service masks it: from the first ":" of the userinfo to the
    // last "@", so a raw "@" in the password hides its tail too.
    char *const at = std::strrchr(authority, '@');
    if (at == nullptr)
        return false;
    char *const colon = static_cast<char *>(std::memchr(authority, ':', at - authority));
    if (colon == nullptr || colon + 1 == at)
        return false;
    std::memset(colon + 1, '*', at - colon - 1);
    return true;
}
