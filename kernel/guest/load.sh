#!/bin/bash
# Loads and unloads the module: the smallest check that the kernel accepts it.
set -eu
W="$1"
insmod "$W/qeldriver.ko"
grep -q '^qeldriver ' /proc/modules
grep -q ' qeldriver$' /proc/devices
rmmod qeldriver
! grep -q '^qeldriver ' /proc/modules
echo "qel-guest: load and unload passed"
