#!/bin/sh
# The descriptors a program holds, with their targets; the listing's own directory shows
# among them.
exec find /proc/self/fd/ -mindepth 1 -maxdepth 1 -printf '%f %l\n'
