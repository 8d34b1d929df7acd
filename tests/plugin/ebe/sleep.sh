#!/bin/sh
# Runs past the connector's wait.
exec sleep 600
