#!/bin/sh
cat > /dev/null
echo "try later"
exit 3
