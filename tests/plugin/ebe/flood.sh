#!/bin/sh
# Three megabytes of output, more than a worker keeps.
head -c 3000000 /dev/zero | tr '\0' x
