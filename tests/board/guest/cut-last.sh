# The boot after the last power cut: its checks, then the full card.
CUT_LAST=1
. /io/guest/cut.sh
