# harrowd_proxy_env_load FILE: exports the proxy variables of FILE, an
# environment file as harrowd writes it (NAME="value", `"\$ escaped with
# a backslash), and nothing else. The file is read, never run: a line that
# is not one of the six assignments is passed over. Silent, and does
# nothing, when FILE cannot be read. For POSIX shells.
#
# harrowd_proxy_env_load FILE lower: only the lower-case three, which
# harrowd writes first and in the order http_proxy, https_proxy, no_proxy;
# the reading stops after no_proxy or at the first upper-case name, since
# dash reads a file one byte per system call.

harrowd_proxy_env_load() {
    [ -r "$1" ] || return 0
    while IFS= read -r _harrowd_line; do
        case $_harrowd_line in
        http_proxy=\"*\" | https_proxy=\"*\" | no_proxy=\"*\") ;;
        HTTP_PROXY=\"*\" | HTTPS_PROXY=\"*\" | NO_PROXY=\"*\")
            [ "${2-}" != lower ] || break
            ;;
        *) continue ;;
        esac
        _harrowd_name=${_harrowd_line%%=*}
        _harrowd_in=${_harrowd_line#*=\"}
        _harrowd_in=${_harrowd_in%\"}
        _harrowd_value=
        # Each backslash stands for the character after it.
        while :; do
            case $_harrowd_in in
            *\\*)
                _harrowd_value=$_harrowd_value${_harrowd_in%%\\*}
                _harrowd_in=${_harrowd_in#*\\}
                _harrowd_rest=${_harrowd_in#?}
                _harrowd_value=$_harrowd_value${_harrowd_in%"$_harrowd_rest"}
                _harrowd_in=$_harrowd_rest
                ;;
            *)
                _harrowd_value=$_harrowd_value$_harrowd_in
                break
                ;;
            esac
        done
        export "$_harrowd_name=$_harrowd_value"
        case ${2-}$_harrowd_name in
        lowerno_proxy) break ;;
        esac
    done < "$1"
    unset _harrowd_line _harrowd_name _harrowd_in _harrowd_rest _harrowd_value
}
