# The boot after the last power cut when the full card is not run: its checks.
CUT_LAST=1
CUT_FULL=0
. /io/guest/cut.sh
