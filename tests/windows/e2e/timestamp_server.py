#!/usr/bin/env python3
"""A local RFC 3161 time-stamp server for the Windows end-to-end run.

Answers each POSTed time-stamp query with `openssl ts -reply`, signed with the
TSA certificate DIR/tsa.pem and key DIR/tsa.key (extended key usage
timeStamping), and counts the answers in DIR/served. Listens on 127.0.0.1 and
writes its port to PORT_FILE once listening.
Usage: timestamp_server.py DIR PORT_FILE
"""
import http.server
import os
import subprocess
import sys

CONFIG = """[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = {dir}/serial
crypto_device = builtin
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha1
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""

# A time-stamp query is a hash and a few fields; anything larger is not one.
MAX_QUERY = 16 * 1024


def main():
    folder, port_file = sys.argv[1], sys.argv[2]
    config = os.path.join(folder, "tsa.cnf")
    with open(config, "w") as f:
        f.write(CONFIG.format(dir=folder))
    with open(os.path.join(folder, "serial"), "w") as f:
        f.write("01\n")
    served = os.path.join(folder, "served")

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length <= 0 or length > MAX_QUERY:
                self.send_error(400)
                return
            query = self.rfile.read(length)
            reply = subprocess.run(
                ["openssl", "ts", "-reply", "-config", config, "-queryfile", "/dev/stdin",
                 "-inkey", os.path.join(folder, "tsa.key"), "-signer", os.path.join(folder, "tsa.pem"),
                 "-out", "/dev/stdout"],
                input=query, capture_output=True, check=False)
            if reply.returncode != 0 or not reply.stdout:
                self.send_error(500)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(reply.stdout)))
            self.end_headers()
            self.wfile.write(reply.stdout)
            with open(served, "a") as f:
                f.write("reply\n")

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_port))
    os.replace(tmp, port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
