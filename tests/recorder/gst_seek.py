#!/usr/bin/python3
# Opens a movie in GStreamer, prints its length in seconds, seeks to a moment
# (to the key picture at or before it, as a player's seek bar does) and
# writes the picture it lands on to standard output as RGB24, rows top first.
#   gst_seek.py MOVIE SECONDS
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402


def main():
    Gst.init(None)
    movie, moment = sys.argv[1], float(sys.argv[2])
    pipeline = Gst.parse_launch(
        "filesrc name=src ! avidemux ! decodebin ! videoconvert ! video/x-raw,format=RGB ! "
        "appsink name=sink sync=false")
    pipeline.get_by_name("src").set_property("location", movie)
    sink = pipeline.get_by_name("sink")
    pipeline.set_state(Gst.State.PAUSED)
    if pipeline.get_state(20 * Gst.SECOND)[0] != Gst.StateChangeReturn.SUCCESS:
        sys.exit("gst_seek: the movie does not preroll")
    ok, length = pipeline.query_duration(Gst.Format.TIME)
    if not ok:
        sys.exit("gst_seek: no length")
    print("%.6f" % (length / Gst.SECOND), file=sys.stderr)
    if not pipeline.seek_simple(Gst.Format.TIME, Gst.SeekFlags.FLUSH | Gst.SeekFlags.KEY_UNIT,
                                int(moment * Gst.SECOND)):
        sys.exit("gst_seek: the seek was refused")
    pipeline.get_state(20 * Gst.SECOND)
    sample = sink.emit("try-pull-preroll", 20 * Gst.SECOND)
    if sample is None:
        sys.exit("gst_seek: no picture after the seek")
    caps = sample.get_caps().get_structure(0)
    width, height = caps.get_value("width"), caps.get_value("height")
    data = sample.get_buffer().extract_dup(0, sample.get_buffer().get_size())
    stride = (width * 3 + 3) & ~3
    out = sys.stdout.buffer
    for row in range(height):
        out.write(data[row * stride:row * stride + width * 3])
    pipeline.set_state(Gst.State.NULL)


main()
