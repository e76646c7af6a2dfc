#!/usr/bin/env python3
"""Reads a metrics page as a scraper would and prints what a Prometheus text parser makes of it.

Usage: scrape_metrics.py URL [METHOD]
Prints "status CODE", then for a 200 answer "type CONTENT-TYPE" and one line per sample:
"sample NAME LABELS VALUE", LABELS as k=v joined by commas (or "-"), VALUE as repr(float).
"""
import sys
import urllib.error
import urllib.request

from prometheus_client.parser import text_string_to_metric_families


def main():
    url = sys.argv[1]
    method = sys.argv[2] if len(sys.argv) > 2 else "GET"
    request = urllib.request.Request(url, method=method, data=b"x" if method == "POST" else None)
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            status = answer.status
            content_type = answer.headers.get("Content-Type", "")
            body = answer.read().decode("utf-8")
    except urllib.error.HTTPError as error:
        print("status", error.code)
        return
    print("status", status)
    print("type", content_type)
    for family in text_string_to_metric_families(body):
        for sample in family.samples:
            labels = ",".join(f"{k}={v}" for k, v in sorted(sample.labels.items())) or "-"
            print("sample", sample.name, labels, repr(float(sample.value)))


if __name__ == "__main__":
    main()
