#!/usr/bin/python3
"""Runs a command on a terminal of its own inside the test machine, as a
person at a terminal would: a new pseudo-terminal that is its controlling
terminal and its standard input and output, answering prompts as they
appear.

  on_terminal.py < REQUEST

REQUEST is JSON on standard input (kept off the command line, as it holds
passwords): {"argv": [...], "answers": [[PROMPT, TEXT], ...], "timeout": S}.
Each TEXT is typed once its PROMPT has shown since the previous answer, in
order, and the terminal no longer echoes: a password prompt turns echo off
(and may discard what was typed before) after it shows. Prints one line of
JSON: {"status": EXIT STATUS or -SIGNAL, "transcript": everything the
terminal showed, "answered": how many answers were typed, "seconds": S}.
"""

import json
import os
import pty
import select
import sys
import termios
import time

# How often the terminal's echo flag is looked at while an answer waits;
# the kernel gives no event for it.
ECHO_POLL_S = 0.005


def main():
    request = json.load(sys.stdin)
    argv = request['argv']
    answers = [(prompt.encode(), text.encode()) for prompt, text in request.get('answers', [])]
    deadline = time.monotonic() + request.get('timeout', 60)

    started = time.monotonic()
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)

    transcript = b''
    since_answer = 0
    answered = 0
    prompted = False
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            os.kill(pid, 9)
            break
        if prompted:
            # The master's termios are the terminal's own.
            if not termios.tcgetattr(fd)[3] & termios.ECHO:
                os.write(fd, answers[answered][1])
                since_answer = len(transcript)
                answered += 1
                prompted = False
                continue
            left = min(left, ECHO_POLL_S)
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            # EIO: every process of the terminal has closed it.
            break
        if not chunk:
            break
        transcript += chunk
        if answered < len(answers) and answers[answered][0] in transcript[since_answer:]:
            prompted = True
    _, status = os.waitpid(pid, 0)
    seconds = time.monotonic() - started
    os.close(fd)
    code = os.waitstatus_to_exitcode(status)
    print(json.dumps({'status': code, 'transcript': transcript.decode('utf-8', 'replace'),
                      'answered': answered, 'seconds': seconds}))


if __name__ == '__main__':
    main()
