"""Session servers for the cloud stores and a fresh container per test."""

import pathlib
import uuid

import pytest

from . import emulators


@pytest.fixture(scope="session")
def s3_endpoint():
    port = emulators.free_port()
    with emulators.server(emulators.moto_command(port), f"http://127.0.0.1:{port}/moto-api/"):
        yield f"http://127.0.0.1:{port}"


def s3_environment(monkeypatch, endpoint):
    """Credentials through the nimbrel configuration, the endpoint through the SDK's
    own variable; nothing of the machine's AWS set-up is read."""
    for name in ("AWS_PROFILE", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE",
                 "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("AWS_ENDPOINT_URL_S3", endpoint)
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    monkeypatch.setenv("NIMBREL_AWS__ACCESS_KEY_ID", "testing")
    monkeypatch.setenv("NIMBREL_AWS__SECRET_ACCESS_KEY", "testing")
    monkeypatch.setenv("NIMBREL_AWS__REGION", "us-east-1")


def unique_name(prefix="t"):
    return f"{prefix}-{uuid.uuid4().hex[:20]}"


STORES = ["s3"]


class S3:
    scheme = "s3://"

    def __init__(self, endpoint, monkeypatch):
        import boto3

        s3_environment(monkeypatch, endpoint)
        from nimbrel.data.storage.s3_store import StorageAWS

        self.backend = StorageAWS()
        self.raw = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                                aws_access_key_id="testing", aws_secret_access_key="testing")
        self.container = unique_name()
        self.raw.create_bucket(Bucket=self.container)
        self.root = f"s3://{self.container}"

    def put(self, key, data=b""):
        self.raw.put_object(Bucket=self.container, Key=key, Body=data)

    def put_many(self, keys):
        for key in keys:
            self.put(key)

    def keys(self):
        pages = self.raw.get_paginator("list_objects_v2").paginate(Bucket=self.container)
        return sorted(o["Key"] for page in pages for o in page.get("Contents", []))

    def failing_download(self, monkeypatch, written):
        def download(bucket, key, filename, *args, **kwargs):
            pathlib.Path(filename).write_bytes(written)
            raise ConnectionError("connection lost")
        monkeypatch.setattr(self.backend.client, "download_file", download)


@pytest.fixture(params=STORES)
def store(request, isolated_process, monkeypatch):
    if request.param == "s3":
        return S3(request.getfixturevalue("s3_endpoint"), monkeypatch)
    raise AssertionError(request.param)


