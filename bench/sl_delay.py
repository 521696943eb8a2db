#!/usr/bin/env python3
# The live delay a SeedLink client sees: runs slinktool (-p, every data
# stream of XX_TARV) against ADDRESS for SECONDS and, for each data record
# that begins after the start, takes the time from its last sample (the
# board's time, as the record's header gives it) to its arrival here; prints
# the median, the 95th percentile and the worst against the goals (95 %
# within 1.5 s, all within 2.5 s), and exits 1 when a goal is missed or no
# record came. slinktool runs on a terminal so that each line comes as it is
# printed.
#   sl_delay.py SLINKTOOL ADDRESS SECONDS
import calendar, os, pty, re, select, subprocess, sys, time
tool, addr, secs = sys.argv[1], sys.argv[2], int(sys.argv[3])
master, slave = pty.openpty()
p = subprocess.Popen([tool, "-p", "-S", "XX_TARV:B??", addr],
                     stdout=slave, stderr=slave, close_fds=True)
os.close(slave)
line = re.compile(r"_([A-Z])_([A-Z])_([A-Z0-9]), \d+, \d+, (\d+) samples, ([\d.]+) Hz, "
                  r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d+)Z")
delays = []
buf = b""
begin = time.time()
end = begin + secs
while time.time() < end:
    if not select.select([master], [], [], max(0.0, end - time.time()))[0]:
        break
    try:
        chunk = os.read(master, 4096)
    except OSError:
        break
    now = time.time()
    if not chunk:
        break
    buf += chunk
    while b"\n" in buf:
        l, buf = buf.split(b"\n", 1)
        m = line.search(l.decode("ascii", "replace"))
        if not m:
            continue
        n, rate = int(m.group(4)), float(m.group(5))
        y, mo, d, h, mi, s = (int(m.group(i)) for i in range(6, 12))
        start = calendar.timegm((y, mo, d, h, mi, s)) + float("0." + m.group(12))
        if start >= begin:
            delays.append(now - (start + (n - 1) / rate))
p.terminate()
p.wait()
if not delays:
    print("live delay: no records came")
    sys.exit(1)
delays.sort()
def pct(q):
    return delays[min(len(delays) - 1, int(q * len(delays)))]
p95, worst = pct(0.95), delays[-1]
print(f"  {len(delays)} records: median {pct(0.5):.3f} s, 95th percentile {p95:.3f} s, worst {worst:.3f} s, "
      f"best {delays[0]:.3f} s")
ok = p95 <= 1.5 and worst <= 2.5
print(f"  goals (95th percentile within 1.5 s, worst within 2.5 s): {'met' if ok else 'missed'}")
sys.exit(0 if ok else 1)
