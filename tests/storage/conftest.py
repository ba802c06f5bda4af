"""Session servers for the cloud stores and a fresh container per test."""

import concurrent.futures
import pathlib
import uuid

import pytest

from . import emulators
from .fake_fileshare import FakeFileShareServer


@pytest.fixture(scope="session")
def s3_endpoint():
    port = emulators.free_port()
    with emulators.server(emulators.moto_command(port), f"http://127.0.0.1:{port}/moto-api/"):
        yield f"http://127.0.0.1:{port}"


@pytest.fixture(scope="session")
def gcs_endpoint():
    port = emulators.free_port()
    with emulators.server(emulators.fake_gcs_command(port), f"http://127.0.0.1:{port}/storage/v1/b"):
        yield f"http://127.0.0.1:{port}"


def gcs_environment(monkeypatch, endpoint):
    """The emulator through the library's own variable (which also makes it use
    anonymous credentials); the project through the nimbrel configuration."""
    monkeypatch.delenv("GOOGLE_APPLICATION_CREDENTIALS", raising=False)
    monkeypatch.setenv("STORAGE_EMULATOR_HOST", endpoint)
    monkeypatch.setenv("NIMBREL_GCP__QUOTA_PROJECT_ID", "test-project")


# Azurite's documented development account and key (public, for emulators only).
AZURITE_ACCOUNT = "devstoreaccount1"
AZURITE_KEY = ("Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/"
               "KBHBeksoGMGw==")


@pytest.fixture(scope="session")
def azurite_blob_endpoint(tmp_path_factory):
    port = emulators.free_port()
    location = str(tmp_path_factory.mktemp("azurite"))
    with emulators.server(emulators.azurite_command(port, location),
                          f"http://127.0.0.1:{port}/{AZURITE_ACCOUNT}?comp=list"):
        yield f"http://127.0.0.1:{port}/{AZURITE_ACCOUNT}"


def azure_connection_string(endpoint_field, endpoint):
    # Ends in ";", as strings copied from the portal often do.
    return (f"DefaultEndpointsProtocol=http;AccountName={AZURITE_ACCOUNT};AccountKey={AZURITE_KEY};"
            f"{endpoint_field}={endpoint};")


@pytest.fixture(scope="session")
def fileshare_endpoint():
    # Small pages, so that listings of a few hundred entries take several answers.
    with FakeFileShareServer(AZURITE_ACCOUNT, page_size=100) as server:
        yield server.endpoint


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


def put_all(put, keys):
    """Store empty objects under the keys, several requests at a time."""
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        list(pool.map(put, keys))  # surfaces the first failure


def unique_name(prefix="t"):
    return f"{prefix}-{uuid.uuid4().hex[:20]}"


STORES = ["s3", "gcs", "blob", "fileshare"]


class ObjectStore:
    """What the object stores share: a directory is only a key prefix."""

    real_directories = False

    def prepare(self, key):
        """Nothing to do before writing a key: object stores have no directories."""

    def put_many(self, keys):
        put_all(self.put, keys)


class S3(ObjectStore):
    container_word = "bucket"
    scheme = "s3://"
    dump_returns_path = True
    stores_dot_dot_names = True
    not_a_file = "Path {} doesn't exist or is a directory."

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
        self.copy_place = f"s3/{self.container}"

    def put(self, key, data=b""):
        self.raw.put_object(Bucket=self.container, Key=key, Body=data)

    def keys(self):
        pages = self.raw.get_paginator("list_objects_v2").paginate(Bucket=self.container)
        return sorted(o["Key"] for page in pages for o in page.get("Contents", []))

    def failing_download(self, monkeypatch, written):
        def download(bucket, key, filename, *args, **kwargs):
            pathlib.Path(filename).write_bytes(written)
            raise ConnectionError("connection lost")
        monkeypatch.setattr(self.backend.client, "download_file", download)


class GCS(ObjectStore):
    container_word = "bucket"
    scheme = "gs://"
    dump_returns_path = True
    stores_dot_dot_names = True
    not_a_file = "Path {} doesn't exist or is a directory"

    def __init__(self, endpoint, monkeypatch):
        from google.auth.credentials import AnonymousCredentials
        from google.cloud import storage

        gcs_environment(monkeypatch, endpoint)
        from nimbrel.data.storage.gcs_store import StorageGCP

        self.backend = StorageGCP()
        self.raw = storage.Client(project="test-project", credentials=AnonymousCredentials())
        self.container = unique_name()
        self.bucket = self.raw.create_bucket(self.container)
        self.root = f"gs://{self.container}"
        self.copy_place = f"gs/{self.container}"

    def put(self, key, data=b""):
        self.bucket.blob(key).upload_from_string(data)

    def keys(self):
        return sorted(b.name for b in self.raw.list_blobs(self.container))

    def failing_download(self, monkeypatch, written):
        from google.cloud.storage.blob import Blob

        def download(blob, filename, *args, **kwargs):
            pathlib.Path(filename).write_bytes(written)
            raise ConnectionError("connection lost")
        monkeypatch.setattr(Blob, "download_to_filename", download)


class AzureStore:
    """A store of the emulator's Azure account: the connection string in the nimbrel
    configuration, the back-end, the SDK's service client and a fresh container name.
    A subclass names its service ("blob", "file"), the connection string's endpoint
    field, and in `classes` the back-end class and the SDK's service client class."""

    not_a_file = "Path {} doesn't exist or is a directory."
    dump_returns_path = False

    def __init__(self, endpoint, monkeypatch):
        connection_string = azure_connection_string(self.endpoint_field, endpoint)
        monkeypatch.setenv("NIMBREL_AZURE__STORAGE_CONNECTION_STRING", connection_string)
        backend_class, service_client = self.classes()
        self.backend = backend_class()
        self.raw = service_client.from_connection_string(connection_string)
        self.container = unique_name()
        self.root = f"http://{AZURITE_ACCOUNT}.{self.service}.core.windows.net/{self.container}"
        self.copy_place = f"{self.service}.{AZURITE_ACCOUNT}/{self.container}"


class Blob(ObjectStore, AzureStore):
    container_word = "container"
    service, endpoint_field = "blob", "BlobEndpoint"
    # Blob URLs resolve ".." segments; such a name cannot be stored.
    stores_dot_dot_names = False

    @staticmethod
    def classes():
        from azure.storage.blob import BlobServiceClient

        from nimbrel.data.storage.blob_store import StorageAzureBlob

        return StorageAzureBlob, BlobServiceClient

    def __init__(self, endpoint, monkeypatch):
        super().__init__(endpoint, monkeypatch)
        self.bucket = self.raw.create_container(self.container)

    def put(self, key, data=b""):
        self.bucket.upload_blob(key, data, overwrite=True)

    def keys(self):
        return sorted(self.bucket.list_blob_names())

    def failing_download(self, monkeypatch, written):
        from azure.storage.blob import StorageStreamDownloader

        def readinto(downloader, stream):
            stream.write(written)
            raise ConnectionError("connection lost")
        monkeypatch.setattr(StorageStreamDownloader, "readinto", readinto)


class FileShare(AzureStore):
    container_word = "share"
    service, endpoint_field = "file", "FileEndpoint"
    stores_dot_dot_names = False
    real_directories = True

    @staticmethod
    def classes():
        from azure.storage.fileshare import ShareServiceClient

        from nimbrel.data.storage.fileshare_store import StorageAzureFile

        return StorageAzureFile, ShareServiceClient

    def __init__(self, endpoint, monkeypatch):
        super().__init__(endpoint, monkeypatch)
        self.share = self.raw.create_share(self.container)

    def prepare(self, key):
        """Make the directories that will hold key (a key ending in "/" is one)."""
        from azure.core.exceptions import ResourceExistsError

        parts = key.rstrip("/").split("/")
        upto = parts if key.endswith("/") else parts[:-1]
        for i in range(1, len(upto) + 1):
            try:
                self.share.get_directory_client("/".join(upto[:i])).create_directory()
            except ResourceExistsError:
                pass

    def put(self, key, data=b""):
        self.prepare(key)
        if not key.endswith("/"):
            self.share.get_file_client(key).upload_file(data)

    def put_many(self, keys):
        for key in sorted({k.rsplit("/", 1)[0] + "/" for k in keys if "/" in k}):
            self.prepare(key)
        put_all(self.put, keys)

    def keys(self):
        """Files, and directories without entries as "name/" (as markers would be)."""
        found = []

        def walk(directory, prefix):
            entries = list(directory.list_directories_and_files())
            if not entries and prefix:
                found.append(prefix)
            for entry in entries:
                if entry["is_directory"]:
                    walk(directory.get_subdirectory_client(entry["name"]), f"{prefix}{entry['name']}/")
                else:
                    found.append(prefix + entry["name"])

        walk(self.share.get_directory_client(""), "")
        return sorted(found)

    def failing_download(self, monkeypatch, written):
        from azure.storage.fileshare._download import StorageStreamDownloader

        def readinto(downloader, stream):
            stream.write(written)
            raise ConnectionError("connection lost")
        monkeypatch.setattr(StorageStreamDownloader, "readinto", readinto)


STORE_CLASSES = {"s3": (S3, "s3_endpoint"), "gcs": (GCS, "gcs_endpoint"),
                 "blob": (Blob, "azurite_blob_endpoint"), "fileshare": (FileShare, "fileshare_endpoint")}


@pytest.fixture(params=STORES)
def store(request, isolated_process, monkeypatch):
    """A fresh, empty container of the store, its back-end and direct SDK access."""
    cls, endpoint = STORE_CLASSES[request.param]
    return cls(request.getfixturevalue(endpoint), monkeypatch)


