# Before the device server starts (its ExecStartPre): the guest's network
# for the host's time service, and the guest's clock set from the host's, so
# that the board's time, taken from the guest's clock as its frames begin,
# is the host's (the board's GPS).
. /io/guest/clock.sh
ip link set eth0 up && ip addr replace 10.0.2.15/24 dev eth0
clock_from_host
