#!/usr/bin/python3
"""RTSP test server: GStreamer's RTSP server with test sources.

Binds the given loopback address on a free port and prints "PORT <n>" first.
Then one line per request it handles:
    REQ <METHOD> uri=<uri> cseq=<n> auth=<Authorization or -> session=<..>
        transport=<..> body=<body with CR/LF escaped>
It ends by itself after --limit seconds, or on SIGTERM/SIGINT.

Mounts (320x240, 10 fps): /h264_pcmu /h264 /pcmu /h265 /mjpeg /h264_amr and
/multicast (H.264 + PCMU over UDP multicast from an address pool), and the
same streams at the component's URL template paths (ALIASES; no template
names H.265, so /live/mpeg4 serves it: the description's "H265" decides). With
--auth basic|digest each mount is also served under /auth/..., open to
--user/--password only; the anonymous role may reach those but not
construct them, so they answer 401 without credentials.

--file PATH=FILE (repeatable) answers PATH with the H.264 stream of a
Matroska file (bench/make_stream.sh makes them), at the pace of its
timestamps, each client from the start; it replaces a mount of that path.
"""

import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

VIDEO = ("videotestsrc is-live=true pattern=ball ! "
         "video/x-raw,format=I420,width=320,height=240,framerate=10/1 ! ")
AUDIO = ("audiotestsrc is-live=true wave=sine ! "
         "audio/x-raw,rate=8000,channels=1 ! ")

H264 = VIDEO + ("x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 ! "
                "rtph264pay name=pay{n} pt=96 config-interval=1")
H265 = VIDEO + ("x265enc tune=zerolatency speed-preset=ultrafast key-int-max=10 ! "
                "rtph265pay name=pay{n} pt=96 config-interval=1")
MJPEG = VIDEO + "jpegenc quality=50 ! rtpjpegpay name=pay{n} pt=26"
PCMU = AUDIO + "mulawenc ! rtppcmupay name=pay{n} pt=0"
AMR = AUDIO + "amrnbenc ! rtpamrpay name=pay{n} pt=97"

MOUNTS = {
    "/h264_pcmu": [H264, PCMU],
    "/h264": [H264],
    "/pcmu": [PCMU],
    "/h265": [H265],
    "/mjpeg": [MJPEG],
    "/h264_amr": [H264, AMR],
}

# Template path -> the mount whose streams it serves.
ALIASES = {
    "/live/h264_ulaw": "/h264_pcmu",
    "/live/h264": "/h264",
    "/live/h264/ch1": "/h264",  # a split-screen recorder's stream of its first view
    "/live/mjpeg": "/mjpeg",
    "/live/ulaw": "/pcmu",
    "/live/h264_AMR": "/h264_amr",
    "/live/mpeg4_ulaw": "/h264_amr",
    "/live/video_audio/profile1": "/h264_pcmu",
    "/live/mpeg4": "/h265",
}


def file_stream(path):
    # The file's own timestamps pace the stream (the server's sink syncs).
    quoted = '"' + path.replace("\\", "\\\\").replace('"', '\\"') + '"'
    quoted = quoted.replace("{", "{{").replace("}", "}}")  # launch_text formats it
    return ("filesrc location=%s ! matroskademux ! h264parse ! "
            "rtph264pay name=pay{n} pt=96 config-interval=1 mtu=1400" % quoted)


def file_mount(text):
    path, sep, name = text.partition("=")
    if not sep or not path.startswith("/") or not name:
        raise argparse.ArgumentTypeError("expected PATH=FILE, got %r" % text)
    return path, name


def launch_text(parts):
    return "( " + " ".join(p.format(n=i) for i, p in enumerate(parts)) + " )"


def header(msg, field):
    res, value = msg.get_header(field, 0)
    return value if res == GstRtsp.RTSPResult.OK and value is not None else "-"


def body_text(msg):
    res, data = msg.get_body()
    if res != GstRtsp.RTSPResult.OK or not data:
        return ""
    text = bytes(data).rstrip(b"\0").decode("latin-1")
    return text.replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")


def log_request(method):
    def handler(_client, ctx):
        msg = ctx.request
        res, _m, uri, _v = msg.parse_request()
        print("REQ %s uri=%s cseq=%s auth=%s session=%s transport=%s body=%s" % (
            method, uri if res == GstRtsp.RTSPResult.OK else "-",
            header(msg, GstRtsp.RTSPHeaderField.CSEQ),
            header(msg, GstRtsp.RTSPHeaderField.AUTHORIZATION),
            header(msg, GstRtsp.RTSPHeaderField.SESSION),
            header(msg, GstRtsp.RTSPHeaderField.TRANSPORT),
            body_text(msg)), flush=True)
        return GstRtsp.RTSPStatusCode.OK
    return handler


METHODS = ["options", "describe", "setup", "play", "pause", "teardown",
           "set-parameter", "get-parameter"]


SESSION_TIMEOUT = [60]


def on_client(_server, client):
    client.connect("new-session",
                   lambda _c, session: session.set_timeout(SESSION_TIMEOUT[0]))
    for m in METHODS:
        client.connect("pre-%s-request" % m,
                       log_request(m.replace("-", "_").upper()))


def permissions(roles):
    perms = GstRtspServer.RTSPPermissions()
    for role, construct in roles:
        perms.add_permission_for_role(role, "media.factory.access", True)
        perms.add_permission_for_role(role, "media.factory.construct", construct)
    return perms


def make_factory(parts, roles, multicast_pool=None):
    f = GstRtspServer.RTSPMediaFactory()
    f.set_launch(launch_text(parts))
    f.set_shared(multicast_pool is not None)
    if multicast_pool is not None:
        f.set_address_pool(multicast_pool)
        f.set_protocols(GstRtsp.RTSPLowerTrans.UDP_MCAST)
    if roles is not None:
        f.set_permissions(permissions(roles))
    return f


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--auth", choices=["none", "basic", "digest"], default="none")
    ap.add_argument("--user", default="admin")
    ap.add_argument("--password", default="secret")
    ap.add_argument("--limit", type=int, default=120)
    ap.add_argument("--timeout", type=int, default=60, help="session time-out, s")
    ap.add_argument("--file", type=file_mount, action="append", default=[],
                    metavar="PATH=FILE", help="answer PATH with a Matroska H.264 file")
    args = ap.parse_args()
    for _path, name in args.file:
        try:
            open(name, "rb").close()
        except OSError as err:
            print("ERROR file %s: %s" % (name, err.strerror), flush=True)
            return 1

    SESSION_TIMEOUT[0] = args.timeout
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(args.host)
    server.set_service("0")
    server.connect("client-connected", on_client)

    open_roles = None
    auth_roles = None
    if args.auth != "none":
        auth = GstRtspServer.RTSPAuth()
        user_token = GstRtspServer.RTSPToken()
        user_token.set_string("media.factory.role", "user")
        anon_token = GstRtspServer.RTSPToken()
        anon_token.set_string("media.factory.role", "anonymous")
        auth.set_default_token(anon_token)
        if args.auth == "basic":
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password),
                           user_token)
        else:
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
            auth.add_digest(args.user, args.password, user_token)
        server.set_auth(auth)
        open_roles = [("anonymous", True), ("user", True)]
        auth_roles = [("anonymous", False), ("user", True)]

    pool = GstRtspServer.RTSPAddressPool()
    pool.add_range("224.3.0.1", "224.3.0.20", 5000, 5100, 1)

    mounts = server.get_mount_points()
    served = dict(MOUNTS)
    served.update({alias: MOUNTS[mount] for alias, mount in ALIASES.items()})
    served.update({path: [file_stream(name)] for path, name in args.file})
    for path, parts in served.items():
        mounts.add_factory(path, make_factory(parts, open_roles))
        if auth_roles is not None:
            mounts.add_factory("/auth" + path, make_factory(parts, auth_roles))
    mounts.add_factory("/multicast", make_factory([H264, PCMU], open_roles, pool))

    if server.attach(None) == 0:
        print("ERROR attach", flush=True)
        return 1
    print("PORT %d" % server.get_bound_port(), flush=True)

    loop = GLib.MainLoop()
    GLib.timeout_add_seconds(args.limit, loop.quit)
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
