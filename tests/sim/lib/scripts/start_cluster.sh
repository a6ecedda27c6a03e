#!/bin/bash
# Starts every service of this server: base services, cluster components, java.
. /usr/local/lib/tesk-sim/svc.sh
group_start base cluster java
