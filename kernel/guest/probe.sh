#!/bin/bash
# The guest boots and runs a script: this machine can run the kernel suite.
echo "qel-guest: probe ran"
