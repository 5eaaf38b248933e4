#!/usr/bin/python3
"""Times whole processes in pairs; runs inside the machine, as root.

  shell_costs.py ROUNDS COUNT MOVE < JOBS

JOBS is JSON: a list of {"label", "user", "argv", "peer_argv"}. A job
whose peer_argv is null is measured against itself with the file MOVE
taken out of its place (renamed beside it) for the peer's runs; otherwise
the two argvs are set side by side as they are. In each of ROUNDS rounds
every job runs COUNT times each way after two unmeasured runs, the two
ways taking turns from round to round, each run timed from its spawn to
its reaping in a process of that user's (set up once per batch, so that
the runs of both ways pay the same). Prints one line of JSON:
{label: {"with": [seconds...], "peer": [seconds...]}}.
"""

import json
import os
import pwd
import sys
import time

WARMUP = 2


def environment(entry):
    # What a login is handed before its profile runs.
    return {'PATH': '/usr/local/bin:/usr/bin:/bin', 'HOME': entry.pw_dir,
            'USER': entry.pw_name, 'LOGNAME': entry.pw_name, 'SHELL': entry.pw_shell,
            'LANG': 'C.UTF-8', 'TERM': 'dumb'}


def batch(user, argv, count):
    """`count` timed runs of `argv` as `user`, in a child set to that user."""
    entry = pwd.getpwnam(user)
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.initgroups(entry.pw_name, entry.pw_gid)
            os.setgid(entry.pw_gid)
            os.setuid(entry.pw_uid)
            os.chdir(entry.pw_dir if os.path.isdir(entry.pw_dir) else '/')
            env = environment(entry)
            null = os.open(os.devnull, os.O_RDWR)
            actions = [(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1),
                       (os.POSIX_SPAWN_DUP2, null, 2)]
            seconds = []
            for i in range(WARMUP + count):
                started = time.perf_counter()
                child = os.posix_spawnp(argv[0], argv, env, file_actions=actions)
                _, status = os.waitpid(child, 0)
                ended = time.perf_counter()
                if os.waitstatus_to_exitcode(status) != 0:
                    raise RuntimeError(f'{argv} as {user} ended with {status}')
                if i >= WARMUP:
                    seconds.append(ended - started)
            os.write(write_end, json.dumps(seconds).encode())
            os._exit(0)
        except BaseException as error:   # the child reports, never returns
            os.write(2, f'{argv} as {user}: {error}\n'.encode())
            os._exit(1)
    os.close(write_end)
    chunks = []
    while chunk := os.read(read_end, 65536):
        chunks.append(chunk)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        raise SystemExit(f'the runs of {argv} as {user} failed')
    return json.loads(b''.join(chunks))


def main(argv):
    rounds, count, moved = int(argv[0]), int(argv[1]), argv[2]
    away = moved + '.bench-away'
    jobs = json.load(sys.stdin)
    out = {job['label']: {'with': [], 'peer': []} for job in jobs}
    try:
        for round_no in range(rounds):
            for job in jobs:
                ways = ['with', 'peer'] if round_no % 2 == 0 else ['peer', 'with']
                for way in ways:
                    argv = job['argv']
                    if way == 'peer':
                        if job['peer_argv'] is not None:
                            argv = job['peer_argv']
                        else:
                            os.rename(moved, away)
                    try:
                        out[job['label']][way] += batch(job['user'], argv, count)
                    finally:
                        if way == 'peer' and job['peer_argv'] is None:
                            os.rename(away, moved)
    finally:
        if os.path.exists(away) and not os.path.exists(moved):
            os.rename(away, moved)
    print(json.dumps(out))


if __name__ == '__main__':
    main(sys.argv[1:])
