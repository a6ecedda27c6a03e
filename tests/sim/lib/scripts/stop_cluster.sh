#!/bin/bash
# Stops every service of this server.
. /usr/local/lib/tesk-sim/svc.sh
group_stop java cluster base
