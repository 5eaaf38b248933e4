"""harrowctl's bash completion: what it offers after a few command lines.

Sources the completion script in a bash without startup files and calls its
function as bash would, with COMP_WORDS and COMP_CWORD."""

import subprocess
import sys

COMMANDS = ['status', 'set-http-proxy', 'set-https-proxy', 'set-no-proxy', 'add-no-proxy',
            'remove-no-proxy', 'clear', 'monitor', 'check', 'apply']
OPTIONS = ['--user', '--password-stdin', '--json', '--check', '--no-ask-password', '--host',
           '--help', '--version']

# The words on the line (the last one being completed) and what is offered.
CASES = [
    ([''], COMMANDS),
    (['s'], ['status', 'set-http-proxy', 'set-https-proxy', 'set-no-proxy']),
    (['set-h'], ['set-http-proxy', 'set-https-proxy']),
    (['re'], ['remove-no-proxy']),
    (['a'], ['add-no-proxy', 'apply']),
    (['apply', '-'], ['--check', '--json', '--no-ask-password']),
    # A host is free text too, and is not taken for the command.
    (['-H', ''], []),
    (['--host', '=', 'root@device', 'cl'], ['clear']),
    (['-H', 'device', 'apply', '--c'], ['--check']),
    (['-'], OPTIONS),
    (['--j'], ['--json']),
    (['status', '-'], ['--json']),
    (['check', '-'], ['--json']),
    (['ch'], ['check']),
    (['check', ''], []),
    (['set-http-proxy', '--'], ['--user', '--password-stdin', '--no-ask-password']),
    (['set-no-proxy', '-'], ['--no-ask-password']),
    (['clear', '--'], ['--no-ask-password']),
    (['monitor', '-'], ['--help']),
    (['clear', ''], ['http', 'https', 'no-proxy', 'all']),
    (['clear', 'h'], ['http', 'https']),
    (['clear', 'http', ''], []),
    (['--json', ''], COMMANDS),
    # A user name is not completed, and is not taken for the command.
    (['--user', ''], []),
    (['-u', 'ops', ''], COMMANDS),
    (['--user', '=', 'ops', 'set-http-proxy', '-'], ['--user', '--password-stdin',
                                                     '--no-ask-password']),
    (['--user', '=', ''], []),
    (['set-no-proxy', ''], []),
    (['monitor', ''], []),
]

SCRIPT = r'''
source "$1"
shift
complete -p harrowctl >/dev/null || { echo "not registered for harrowctl" >&2; exit 1; }
COMP_WORDS=(harrowctl "$@")
COMP_CWORD=$#
COMPREPLY=()
_harrowctl
printf '%s\n' "${COMPREPLY[@]}"
'''


def offered(completion, words):
    result = subprocess.run(['bash', '--norc', '--noprofile', '-c', SCRIPT, 'bash', completion,
                             *words], capture_output=True, text=True, check=True)
    return [line for line in result.stdout.split('\n') if line]


def main():
    completion = sys.argv[1]
    failures = 0
    for words, expected in CASES:
        got = offered(completion, words)
        if got != expected:
            failures += 1
            print(f'harrowctl {" ".join(words)}<TAB>: offered {got}, expected {expected}')
    print(f'{len(CASES) - failures} passed, {failures} failed')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
