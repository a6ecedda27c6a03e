#!/bin/bash
# Stops the DM Cluster java service of this server.
. /usr/local/lib/tesk-sim/svc.sh
group_stop java
