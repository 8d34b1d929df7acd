#!/bin/sh
cat > /dev/null
echo "no such subscriber"
exit 1
