#!/bin/sh
# The first run tells its worker's process id and waits to be cut off; later runs deliver.
if [ -e "$EBE_TEST_DIR/worker" ]; then
    exit 0
fi
echo $PPID > "$EBE_TEST_DIR/worker.tmp"
mv "$EBE_TEST_DIR/worker.tmp" "$EBE_TEST_DIR/worker"
exec sleep 600
