#!/bin/sh
# Keeps the message text it was given and answers without a newline.
cat > "$EBE_TEST_DIR/input"
printf OK
