#!/usr/bin/env python3
"""ValidateAllServers against the simulated cluster, side by side with Ansible running the same
64 shell commands through its `raw` module on the same four servers (the Hub through the SBC with
a ProxyCommand, password logins through sshpass). Rounds alternate between the two, so both see
the same machine load. Run as root under the cluster lock:

    flock /tmp/tesk-sim.lock bench/validation/vs_ansible.py [ROUNDS] [BUILD_DIR]

Passwords go to the programs through files in a private temporary directory that is removed at
the end; nothing is printed or left behind.
"""
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The checks the tool runs (name is not needed here): process text and port alternatives.
CHECKS = {
    "cm": [("java", "9004|9005"), ("mysql", "3306"), ("redis", "6379"), ("nginx", "80|443"),
           ("prometheus", "9090"), ("node_expor", "9100"), ("java", "9876"), ("frps", "11012"),
           ("minio", "9000")],
    "sbc": [("nginx", "80|443"), ("mysql", "3306"), ("opensips", "5060|5061"),
            ("udpproxy", "8111"), ("redis", "6379"), ("rtpengine", "7890|7891"),
            ("turnserver", "11009"), ("node_expor", "9100"), ("clusterapi", "8081"),
            ("java", "9008")],
    "proxy": [("nginx", "80|443"), ("mysql", "3306"), ("ndb_mgmd", "1186"),
              ("opensips", "5060|5061"), ("rtpengine", "7890|7891"), ("node_expor", "9100"),
              ("clusterapi", "8081"), ("java", "9008")],
    "hub": [("nginx", "80|443"), ("dockerd", "2375"), ("node_expor", "9100"),
            ("clusterapi", "8081"), ("java", "9008")],
}


def commands(server, container_cm):
    out = []
    for process, ports in CHECKS[server]:
        pattern = ":(%s)([^0-9]|$)" % ports
        if server == "cm" and container_cm and process == "mysql":
            out.append("sudo -i docker ps --filter name=mysql --filter status=running | grep mysql | wc -l")
            out.append("sudo netstat -ntlp 2>/dev/null | grep -E '%s' | wc -l" % pattern)
        else:
            out.append("ps -ef | grep '%s' | grep -v grep | wc -l" % process)
            out.append("sudo netstat -ntlp 2>/dev/null | grep '%s' | grep -E '%s' | wc -l"
                       % (process, pattern))
    return out


def cpu_now():
    """Busy and total jiffies of all cores since boot: the simulated servers run on this machine,
    so how busy its cores were tells whether a run was held up by the machine."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:9]]
    return sum(v) - v[3] - v[4], sum(v)


def busy_percent(a, b):
    return 100.0 * (b[0] - a[0]) / (b[1] - a[1]) if b[1] > a[1] else 0.0


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    build = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "build")
    status = json.loads(subprocess.run([os.path.join(ROOT, "tests/sim/cluster"), "status"],
                                       check=True, capture_output=True, text=True).stdout)
    s = status["servers"]
    container = status["cmLayout"] == "container"
    all_cmds = {name: commands(name, container) for name in CHECKS}
    assert sum(len(c) for c in all_cmds.values()) == 64

    def server(name, kind):
        return {"type": kind, "publicIP": s[name]["newPublicIP"] or "",
                "privateIP": s[name]["privateIP"], "sshPort": s[name]["sshPort"],
                "sshUser": s[name]["user"], "sshPassword": s[name]["password"]}
    hub = server("hub", "hub")
    hub["publicIP"] = ""
    hub["jumpHost"] = server("sbc", "sbc")
    record = {"cmServer": server("cm", "cm"), "sbcServer": server("sbc", "sbc"),
              "proxyServer": server("proxy", "proxy"), "hubServer": hub,
              "cmVersion": status["cmVersion"]}

    tmp = tempfile.mkdtemp(prefix="tesk-bench-")
    os.chmod(tmp, 0o700)
    try:
        pw = {}
        for name in CHECKS:
            pw[name] = os.path.join(tmp, name + ".pw")
            with open(pw[name], "w") as f:
                f.write(s[name]["password"])
        sbc = s["sbc"]
        proxy_cmd = ("sshpass -f %s ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                     "-o LogLevel=ERROR -p %d -W %%h:%%p %s@%s"
                     % (pw["sbc"], sbc["sshPort"], sbc["user"], sbc["newPublicIP"]))
        inventory = {"all": {"hosts": {}}}
        for name in CHECKS:
            h = {"ansible_host": s[name]["newPublicIP"] or s[name]["privateIP"],
                 "ansible_port": s[name]["sshPort"], "ansible_user": s[name]["user"],
                 "ansible_ssh_pass": "{{ lookup('file', '%s') }}" % pw[name],
                 "cmds": all_cmds[name]}
            if name == "hub":
                h["ansible_ssh_common_args"] = "-o ProxyCommand=\"%s\"" % proxy_cmd
            inventory["all"]["hosts"][name] = h
        inv = os.path.join(tmp, "inventory.json")
        with open(inv, "w") as f:
            json.dump(inventory, f)
        play = os.path.join(tmp, "play.yml")
        with open(play, "w") as f:
            f.write("- hosts: all\n  gather_facts: false\n  tasks:\n"
                    "    - raw: \"{{ item }}\"\n      loop: \"{{ cmds }}\"\n")
        env = dict(os.environ, ANSIBLE_HOST_KEY_CHECKING="False",
                   ANSIBLE_SSH_ARGS="-C -o ControlMaster=auto -o ControlPersist=60s "
                                    "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null",
                   ANSIBLE_CONTROL_PATH_DIR=os.path.join(tmp, "cp"), ANSIBLE_LOCAL_TEMP=tmp,
                   ANSIBLE_STDOUT_CALLBACK="null", ANSIBLE_NOCOLOR="1", TMPDIR=tmp,
                   TESK_KNOWN_HOSTS=os.path.join(tmp, "known_hosts"))
        ours, theirs, ours_busy, theirs_busy, ours_cpu, theirs_cpu = [], [], [], [], [], []
        for i in range(rounds):
            t, c, own = time.monotonic(), cpu_now(), children_cpu()
            r = subprocess.run([os.path.join(build, "tesk-ipchange"), "call", "ValidateAllServers", "-"],
                               input=json.dumps(record), capture_output=True, text=True, env=env)
            ours.append(time.monotonic() - t)
            ours_busy.append(busy_percent(c, cpu_now()))
            ours_cpu.append(children_cpu() - own)
            answer = json.loads(r.stdout) if r.returncode == 0 else {}
            if not answer.get("success"):
                sys.exit("ValidateAllServers did not pass: %s %s" % (r.stdout[:300], r.stderr[-300:]))
            t, c, own = time.monotonic(), cpu_now(), children_cpu()
            r = subprocess.run(["ansible-playbook", "-i", inv, play], capture_output=True, text=True,
                               env=env)
            theirs.append(time.monotonic() - t)
            theirs_busy.append(busy_percent(c, cpu_now()))
            theirs_cpu.append(children_cpu() - own)
            if r.returncode != 0:
                sys.exit("ansible-playbook failed: %s" % (r.stdout[-500:] + r.stderr[-500:]))
        med_o, med_t = statistics.median(ours), statistics.median(theirs)
        print("rounds: %d, cluster layout: %s, commands: 64" % (rounds, status["cmLayout"]))
        print("tesk ValidateAllServers: median %.2f s (%.2f-%.2f)" % (med_o, min(ours), max(ours)))
        print("ansible raw, 64 commands: median %.2f s (%.2f-%.2f)" % (med_t, min(theirs), max(theirs)))
        print("ratio tesk/ansible: %.2f" % (med_o / med_t))
        print("machine CPU busy (%d cores): during tesk %.0f%%, during ansible %.0f%%"
              % (os.cpu_count(), statistics.median(ours_busy), statistics.median(theirs_busy)))
        print("the programs' own CPU (user+system, their child processes included): tesk %.2f s, "
              "ansible %.2f s" % (statistics.median(ours_cpu), statistics.median(theirs_cpu)))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
