"""Start-up checks of the configuration directory and file, and the user."""

import ctypes
import os
import threading
from collections import Counter

import pytest

from harness import (ACL_GROUP_OBJ, ACL_MASK, ACL_NO_ID, ACL_OTHER, ACL_USER, ACL_USER_OBJ,
                     BUS_NAME, ERROR, INFO, IS_ROOT, PROPERTY_NAMES, SERVICE_UID,
                     assert_log_well_formed, give_to_service_user, set_acl, wait_until)

# As root the daemon runs as a service user of its own, so files of other
# owners can be set up for it.
root_only = pytest.mark.skipif(not IS_ROOT, reason='needs root')

# A uid that is not the daemon's: user harrowd, or an owner, that does not match.
OTHER_UID = 4242 if SERVICE_UID != 4242 else 4243
UID = SERVICE_UID


NOBODY = 65534


def deny_search_acl(path, uid):
    """Mode bits 0755, but `uid` may not search: a named-user ACL entry."""
    set_acl(path, [(ACL_USER_OBJ, 7, ACL_NO_ID), (ACL_USER, 0, uid), (ACL_GROUP_OBJ, 5, ACL_NO_ID),
                   (ACL_MASK, 5, ACL_NO_ID), (ACL_OTHER, 5, ACL_NO_ID)])


# Mode bits 0640 or 0755 still, and user nobody may read.
NOBODY_READS_FILE = [(ACL_USER_OBJ, 6, ACL_NO_ID), (ACL_USER, 4, NOBODY),
                     (ACL_GROUP_OBJ, 4, ACL_NO_ID), (ACL_MASK, 4, ACL_NO_ID),
                     (ACL_OTHER, 0, ACL_NO_ID)]
NOBODY_READS_DIR = [(ACL_USER_OBJ, 7, ACL_NO_ID), (ACL_USER, 5, NOBODY),
                    (ACL_GROUP_OBJ, 5, ACL_NO_ID), (ACL_MASK, 5, ACL_NO_ID),
                    (ACL_OTHER, 5, ACL_NO_ID)]


def unknown_user(world):
    world.layout.harrowd_uid = None


def passwd_unreadable(world):
    world.layout.passwd_mode = 0o000


def dir_owned_by_other(world):
    world.layout.harrowd_uid = OTHER_UID


def dir_mode(mode):
    def prepare(world):
        os.chmod(world.config_dir, mode)
    return prepare


def dir_layout(kind):
    def prepare(world):
        world.layout.config_dir = kind
    return prepare


def file_owned_by_other(world):
    world.write_config('')
    os.chown(world.config_file, OTHER_UID, OTHER_UID)


def file_mode(mode):
    def prepare(world):
        world.write_config('', mode=mode)
    return prepare


def file_is_symlink(world):
    (world.config_dir / 'config.real').write_text('')
    os.chmod(world.config_dir / 'config.real', 0o640)
    os.symlink('config.real', world.config_file)


def file_is_directory(world):
    world.config_file.mkdir()


def file_of_size(size):
    def prepare(world):
        world.write_config(b'#' * size)
    return prepare


def file_not_searchable(world):
    # harrowd owns the directory, and the ACL refuses the daemon's own user.
    world.write_config('')
    world.layout.harrowd_uid = OTHER_UID
    os.chown(world.config_file, OTHER_UID, OTHER_UID)
    os.chown(world.config_dir, OTHER_UID, OTHER_UID)
    deny_search_acl(world.config_dir, UID)


def file_with_acl(world):
    world.write_config('GlobalHTTPProxy=http://u:secret@h.example:1\n')
    set_acl(world.config_file, NOBODY_READS_FILE)
    assert world.config_file.stat().st_mode & 0o777 == 0o640


def dir_with_acl(kind):
    def prepare(world):
        set_acl(world.config_dir, NOBODY_READS_DIR, kind)
        assert world.config_dir.stat().st_mode & 0o777 == 0o755
    return prepare


def file_not_readable(world):
    # harrowd owns directory and file; the daemon's user falls under
    # "other", which 0640 does not let read.
    world.write_config('GlobalHTTPProxy=http://h.example:1\n')
    world.layout.harrowd_uid = OTHER_UID
    os.chown(world.config_file, OTHER_UID, OTHER_UID)
    os.chown(world.config_dir, OTHER_UID, OTHER_UID)


FAILURES = [
    pytest.param(unknown_user, "Unknown config file owner 'harrowd'", id='unknown-user'),
    pytest.param(passwd_unreadable, 'Error getting harrowd owner info: Permission denied',
                 id='passwd-unreadable', marks=root_only),
    pytest.param(dir_owned_by_other,
                 f'Config directory /etc/harrowd has wrong uid ({UID}, should be {OTHER_UID})!',
                 id='dir-owner'),
    pytest.param(dir_mode(0o775), 'Config directory /etc/harrowd has wrong mode (775)!',
                 id='dir-mode-775'),
    pytest.param(dir_mode(0o700), 'Config directory /etc/harrowd has wrong mode (700)!',
                 id='dir-mode-700'),
    pytest.param(dir_layout('symlink'), 'Path /etc/harrowd is not a directory!',
                 id='dir-symlink'),
    pytest.param(dir_layout('file'), 'Path /etc/harrowd is not a directory!',
                 id='dir-regular-file'),
    pytest.param(dir_layout('missing'),
                 'Failed to get file information for /etc/harrowd: No such file or directory',
                 id='dir-missing'),
    pytest.param(file_owned_by_other,
                 f'Config file /etc/harrowd/config has wrong uid ({OTHER_UID}, should be {UID})!',
                 id='file-owner', marks=root_only),
    pytest.param(file_mode(0o644), 'Config file /etc/harrowd/config has wrong mode (644)!',
                 id='file-mode-644'),
    pytest.param(file_mode(0o600), 'Config file /etc/harrowd/config has wrong mode (600)!',
                 id='file-mode-600'),
    pytest.param(file_is_symlink, 'Config file /etc/harrowd/config is not a regular file!',
                 id='file-symlink'),
    pytest.param(file_is_directory, 'Config file /etc/harrowd/config is not a regular file!',
                 id='file-directory'),
    pytest.param(file_of_size(10001),
                 'Config file /etc/harrowd/config is larger than allowed: 10001',
                 id='file-10001-bytes'),
    pytest.param(file_with_acl, 'Config file /etc/harrowd/config has an access control list!',
                 id='file-acl'),
    pytest.param(dir_with_acl('access'),
                 'Config directory /etc/harrowd has an access control list!', id='dir-acl'),
    pytest.param(dir_with_acl('default'),
                 'Config directory /etc/harrowd has a default access control list!',
                 id='dir-default-acl'),
    # An ACL that keeps the daemon out is refused as an ACL, before the
    # file is looked at.
    pytest.param(file_not_searchable, 'Config directory /etc/harrowd has an access control list!',
                 id='dir-acl-denying-search', marks=root_only),
]


@pytest.mark.parametrize('prepare, message', FAILURES)
def test_start_up_check_fails(world, prepare, message):
    prepare(world)
    daemon = world.start_daemon()

    assert daemon.wait_for_exit() == 1
    assert daemon.log_texts() == [
        (INFO, 'Starting'),
        (ERROR, message),
        (ERROR, 'Error setting up manager'),
    ]
    # Nothing was started: no stop sequence, no bus name, nothing handed on.
    assert world.notify.drain() == []
    assert world.client.owner_changes(BUS_NAME) == []
    assert not world.env_file.exists()
    assert_log_well_formed(daemon)


@root_only
def test_unreadable_file_fails_with_the_read_error(world):
    file_not_readable(world)
    daemon = world.start_daemon()

    assert daemon.wait_for_exit() == 1
    log = daemon.log_texts()
    assert log[0] == (INFO, 'Starting')
    assert log[1][0] == ERROR
    assert log[1][1].startswith('Failed to read config file: ')
    assert 'Permission denied' in log[1][1]
    assert log[2:] == [(ERROR, 'Error setting up manager')]
    assert not world.env_file.exists()
    assert_log_well_formed(daemon)


def file_of_10000_bytes_with_a_value(world):
    line = 'GlobalHTTPProxy=http://h.example:3128\n'
    world.write_config(line + '#' * (10000 - len(line) - 1) + '\n')
    assert world.config_file.stat().st_size == 10000


def no_file(world):
    pass


PASSES = [
    pytest.param(dir_mode(0o2755), '', id='dir-setgid'),
    pytest.param(dir_mode(0o1755), '', id='dir-sticky'),
    pytest.param(file_of_10000_bytes_with_a_value, 'http://h.example:3128', id='file-10000-bytes'),
    pytest.param(no_file, '', id='file-missing'),
]


@pytest.mark.parametrize('prepare, http_proxy', PASSES)
def test_start_up_check_passes(world, prepare, http_proxy):
    prepare(world)
    world.start_serving()

    assert {p: world.client.property_value(p) for p in PROPERTY_NAMES} == {
        'GlobalHTTPProxy': http_proxy, 'GlobalHTTPSProxy': '', 'GlobalNoProxy': ''}
    # The values were handed on once; empty ones give no variable.
    assert world.run_watch.replacements('proxy.env') == 1
    assert world.env_variables() == (
        {'http_proxy': http_proxy, 'HTTP_PROXY': http_proxy} if http_proxy else {})


RENAME_EXCHANGE = 2
AT_FDCWD = -100
_libc = ctypes.CDLL(None, use_errno=True)
RACE_STARTS = 20


def exchange(a, b):
    if _libc.renameat2(AT_FDCWD, os.fsencode(a), AT_FDCWD, os.fsencode(b), RENAME_EXCHANGE) != 0:
        errno = ctypes.get_errno()
        raise OSError(errno, os.strerror(errno), str(a))


def test_a_fifo_swapped_in_never_holds_the_start(world):
    # The config file and a FIFO of the same owner and mode trade places
    # all the time: whichever the start opens, it is the one checked and
    # read, so it serves or refuses, and never waits for a writer.
    world.write_config('GlobalHTTPProxy=http://h.example:3128\n')
    partner = world.config_dir / 'swap-partner'
    os.mkfifo(partner, 0o640)
    give_to_service_user(partner)
    stop = threading.Event()
    swaps = []

    def swap():
        count = 0
        while not stop.is_set():
            exchange(world.config_file, partner)
            count += 1
        swaps.append(count)

    outcomes = Counter()
    swapper = threading.Thread(target=swap)
    swapper.start()
    try:
        for _ in range(RACE_STARTS):
            daemon = world.start_daemon()
            wait_until(lambda: not daemon.running() or world.client.name_owner(BUS_NAME), 5,
                       'the daemon to serve or to exit')
            if daemon.running():
                assert world.client.property_value('GlobalHTTPProxy') == 'http://h.example:3128'
                world.stop_with_sigterm()
                outcomes['served'] += 1
            else:
                assert daemon.wait_for_exit() == 1
                assert (ERROR, 'Config file /etc/harrowd/config is not a regular file!') in \
                    daemon.log_texts()
                outcomes['refused'] += 1
    finally:
        stop.set()
        swapper.join()
    print(f'{RACE_STARTS} starts during {swaps[0]} swaps: {dict(outcomes)}')
    assert sum(outcomes.values()) == RACE_STARTS


def test_leftovers_of_a_cut_write_are_removed_at_start(world):
    ours = {world.config_dir: ['.config.durafile-AbC123', '.config.durafile-zz9ZZ9'],
            world.run_dir: ['.proxy.env.durafile-Xy9876', '.proxy-public.env.durafile-Ab1234',
                            '.apt-auth.conf.durafile-Qw3456']}
    # The administrator's backups, and names near ours.
    others = {world.config_dir: ['config.AbC123', 'config.backup', 'config.241224',
                                 '.config.durafile-abc12', '.config.durafile-ab-123', 'config~',
                                 'config.durafile-ABCDEF', '.proxy.env.durafile-Xy9876',
                                 '.config.durafile-ABCDEF.bak'],
              world.run_dir: ['proxy.env.Xy9876', 'proxy-public.env.Ab1234',
                              '.config.durafile-ABCDEF', 'proxy.env~']}
    world.write_config('GlobalHTTPProxy=http://u:secret@h.example:3128\n')
    for names in (ours, others):
        for directory, files in names.items():
            for name in files:
                (directory / name).write_text('GlobalHTTPProxy=http://u:secret@h.example:3128\n')
                give_to_service_user(directory / name)
    # Our pattern, but not a file of ours: a link (to the config itself),
    # a directory, and, as root, a file of another user.
    os.symlink('config', world.config_dir / '.config.durafile-LiNk12')
    (world.config_dir / '.config.durafile-Dir123').mkdir()
    kept = ['config', '.config.durafile-LiNk12', '.config.durafile-Dir123']
    if IS_ROOT:
        (world.config_dir / '.config.durafile-Root12').write_text('root\n')
        kept.append('.config.durafile-Root12')

    world.start_serving()

    for directory in (world.config_dir, world.run_dir):
        assert sorted(p.name for p in directory.iterdir()) == sorted(
            others[directory] + {world.config_dir: kept,
                                 world.run_dir: ['proxy.env', 'proxy-public.env',
                                                 'apt-auth.conf']}[directory])
    assert world.client.property_value('GlobalHTTPProxy') == 'http://u:******@h.example:3128'
    assert sorted(world.daemon.log_texts()) == sorted(
        [(INFO, 'Starting')]
        + [(INFO, f'Removed leftover temporary file /etc/harrowd/{name}')
           for name in ours[world.config_dir]]
        + [(INFO, f'Removed leftover temporary file /run/harrowd/{name}')
           for name in ours[world.run_dir]])
