# Ansible connection to a host that is a set of namespaces of this machine (a node of the test
# cluster): what SSH is to an installation's hosts. Commands and files go through nsenter into the
# mount, network and UTS namespaces of the process ansible_nsenter_pid names.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = '''
    name: mavo_nsenter
    short_description: run on a host that is a set of namespaces of this machine
    description:
        - Runs commands and moves files with nsenter into the mount, network and UTS namespaces of a process.
    options:
      nsenter_pid:
        description: a process of the host's namespaces
        required: true
        vars:
          - name: ansible_nsenter_pid
'''

import shlex
import subprocess

from ansible.errors import AnsibleError
from ansible.module_utils.common.text.converters import to_bytes
from ansible.plugins.connection.local import Connection as LocalConnection


class Connection(LocalConnection):
    transport = 'mavo_nsenter'

    def _enter(self):
        pid = str(self.get_option('nsenter_pid'))
        if not pid.isdigit():
            raise AnsibleError('ansible_nsenter_pid is not a process id: %r' % pid)
        return ['nsenter', '-t', pid, '-m', '-n', '-u', '--']

    def exec_command(self, cmd, in_data=None, sudoable=True):
        # The local connection hands a text command to /bin/sh -c; the same text runs there
        # inside the host's namespaces.
        wrapped = ' '.join(shlex.quote(a) for a in self._enter() + ['/bin/sh', '-c', cmd])
        return super(Connection, self).exec_command(wrapped, in_data=in_data, sudoable=sudoable)

    def _run(self, argv, stdin, stdout, what):
        p = subprocess.run(argv, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE)
        if p.returncode != 0:
            raise AnsibleError('%s failed: %s' % (what, p.stderr.decode(errors='replace')))

    def put_file(self, in_path, out_path):
        self._connect()
        with open(to_bytes(in_path), 'rb') as src:
            self._run(self._enter() + ['/bin/sh', '-c', 'cat > "$1"', 'sh', out_path], src, subprocess.DEVNULL,
                      'put %s to %s' % (in_path, out_path))

    def fetch_file(self, in_path, out_path):
        self._connect()
        with open(to_bytes(out_path), 'wb') as dst:
            self._run(self._enter() + ['cat', in_path], subprocess.DEVNULL, dst, 'fetch %s' % in_path)
