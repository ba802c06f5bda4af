"""Cloud back-ends without their SDK, client creation failures, and the batching of
deletions (S3 refuses more than 1,000 keys per request, which its emulator
accepts)."""

import concurrent.futures
import importlib
import subprocess
import sys
import textwrap
import time

import pytest

from . import emulators
from .conftest import (
    AZURITE_ACCOUNT,
    azure_connection_string,
    gcs_environment,
    put_all,
    s3_environment,
    unique_name,
)

WITHOUT_SDK = textwrap.dedent("""
    import sys
    sys.modules[sys.argv[1]] = None  # the SDK is not installed
    import nimbrel
    from nimbrel.data.storage.storage_manager import StorageManager
    manager = StorageManager()
    assert manager.exists(".") is True
    try:
        manager.exists(sys.argv[2])
    except ImportError as exc:
        print(type(exc).__name__, exc.name, exc, sep="|")
""")


@pytest.mark.parametrize("sdk, path, extra, class_name", [
    ("boto3", "s3://bucket/key", "aws", "StorageAWS"),
    ("google.cloud.storage", "gs://bucket/key", "gcp", "StorageGCP"),
    ("azure.storage.blob", "https://acct.blob.core.windows.net/c/key", "azure", "StorageAzureBlob"),
    ("azure.storage.fileshare", "https://acct.file.core.windows.net/s/key", "azure", "StorageAzureFile"),
])
def test_a_cloud_path_without_its_sdk_names_the_extra(sdk, path, extra, class_name):
    out = subprocess.run([sys.executable, "-c", WITHOUT_SDK, sdk, path],
                         capture_output=True, text=True, check=True).stdout.strip()
    assert out == (f"ImportError|None|{class_name} needs the Python package '{sdk}': "
                   f"install it with pip install 'nimbrel[{extra}]'")


def test_s3_client_creation_failure_is_explained(isolated_process, monkeypatch):
    from nimbrel.data.storage.s3_store import StorageAWS

    s3_environment(monkeypatch, "http://127.0.0.1:9")
    monkeypatch.setenv("NIMBREL_AWS__REGION", "not a region!")
    with pytest.raises(Exception) as err:
        StorageAWS()
    assert type(err.value) is Exception
    hint, detail, advice = str(err.value).split("\n", 2)
    assert hint == ("Exception while creating S3 client. Check Nimbrel config file or use the "
                    "`nimbrel-init` command to configure credentials for AWS S3.")
    assert detail == str(err.value.__cause__) and "not a region!" in detail
    # Then where the settings the client was made from are read.
    path = isolated_process["home"] / ".nimbrel.config"
    assert advice == (
        "The client was made from access_key_id and secret_access_key and region of section "
        f"[aws] of the nimbrel configuration: check their values in the configuration file {path} "
        "or the environment variables NIMBREL_AWS__ACCESS_KEY_ID and "
        "NIMBREL_AWS__SECRET_ACCESS_KEY and NIMBREL_AWS__REGION. (nimbrel installs no nimbrel-init "
        "command.) Keys left out there are read by boto3 from the environment variables "
        "AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_DEFAULT_REGION, or AWS_PROFILE and "
        "~/.aws.")


@pytest.mark.parametrize("own_keys", [False, True], ids=["no-keys-anywhere", "boto3-own-keys"])
def test_s3_without_any_credentials_names_the_keys_and_where_they_are_read(isolated_process,
                                                                           monkeypatch, own_keys):
    import boto3

    from nimbrel.data.storage.s3_store import StorageAWS

    s3_environment(monkeypatch, "http://127.0.0.1:9")
    for name in ("NIMBREL_AWS__ACCESS_KEY_ID", "NIMBREL_AWS__SECRET_ACCESS_KEY"):
        monkeypatch.delenv(name)
    # Nothing of the machine's own set-up is read, and no keys a session of
    # another test found are kept.
    for name in ("AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE"):
        monkeypatch.setenv(name, str(isolated_process["tmp"] / "no-such-file"))
    monkeypatch.setattr(boto3, "DEFAULT_SESSION", None)
    if own_keys:
        # Keys boto3 finds itself make the client as before.
        monkeypatch.setenv("AWS_ACCESS_KEY_ID", "testing")
        monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "testing")
        assert StorageAWS().client is not None
        return
    # Before, the client was made and its first request failed with boto3's
    # own NoCredentialsError.
    with pytest.raises(Exception) as err:
        StorageAWS()
    assert type(err.value) is Exception
    assert type(err.value.__cause__).__name__ == "NoCredentialsError"
    hint, detail, advice = str(err.value).split("\n", 2)
    assert hint == ("Exception while creating S3 client. Check Nimbrel config file or use the "
                    "`nimbrel-init` command to configure credentials for AWS S3.")
    assert detail == str(err.value.__cause__) == "Unable to locate credentials"
    path = isolated_process["home"] / ".nimbrel.config"
    assert advice == (
        "The nimbrel configuration has no access_key_id and secret_access_key in section [aws]: "
        f"write them into the configuration file {path} under a line \"[aws]\" "
        "(\"access_key_id = ...\"; \"secret_access_key = ...\"), or set the environment variables "
        "NIMBREL_AWS__ACCESS_KEY_ID and NIMBREL_AWS__SECRET_ACCESS_KEY. (nimbrel installs no "
        "nimbrel-init command.) boto3 found no keys of its own either: it reads the environment "
        "variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or AWS_PROFILE and the files "
        "~/.aws/credentials and ~/.aws/config.")


def test_gcs_client_creation_failure_is_explained(isolated_process, monkeypatch):
    from nimbrel.data.storage.gcs_store import StorageGCP

    # No credentials anywhere: neither configured nor found by the library.
    for name in ("STORAGE_EMULATOR_HOST", "GOOGLE_APPLICATION_CREDENTIALS", "GOOGLE_CLOUD_PROJECT"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NO_GCE_CHECK", "True")
    monkeypatch.setenv("NIMBREL_GCP__QUOTA_PROJECT_ID", "p")
    with pytest.raises(Exception) as err:
        StorageGCP()
    assert type(err.value) is Exception
    rest, advice = str(err.value).rsplit("\n", 1)
    hint, detail = rest.split("\n", 1)
    assert hint == ("Exception while creating GCP storage client. Check Nimbrel config file or use "
                    "the `nimbrel-init` command to configure credentials for GCP storage.")
    assert detail == str(err.value.__cause__)
    # Then the keys the configuration lacks, and what the library reads instead.
    assert advice.startswith(
        "The nimbrel configuration has no client_id and client_secret and refresh_token in "
        f"section [gcp]: write them into the configuration file "
        f"{isolated_process['home'] / '.nimbrel.config'} under a line \"[gcp]\"")
    assert "NIMBREL_GCP__CLIENT_ID and NIMBREL_GCP__CLIENT_SECRET and NIMBREL_GCP__REFRESH_TOKEN" in advice
    assert advice.endswith("application default credentials (GOOGLE_APPLICATION_CREDENTIALS, or "
                           "gcloud auth application-default login).")


def test_gcs_credentials_of_the_configuration_are_used(isolated_process, monkeypatch, gcs_endpoint):
    from google.oauth2.credentials import Credentials

    from nimbrel.data.storage.gcs_store import StorageGCP

    monkeypatch.setenv("STORAGE_EMULATOR_HOST", gcs_endpoint)
    for key, value in [("QUOTA_PROJECT_ID", "proj"), ("CLIENT_ID", "id"), ("CLIENT_SECRET", "secret"),
                       ("REFRESH_TOKEN", "token")]:
        monkeypatch.setenv(f"NIMBREL_GCP__{key}", value)
    client = StorageGCP().client
    assert isinstance(client._credentials, Credentials)
    assert (client.project, client._credentials.client_id, client._credentials.refresh_token) == (
        "proj", "id", "token")


class RecordingS3:
    """The real client, with the delete requests it carries recorded and, where
    asked, errors reported for some keys (as S3 does for keys it could not delete)."""

    def __init__(self, client, refuse=()):
        self.client = client
        self.batches = []
        self.refuse = set(refuse)

    def __getattr__(self, name):
        return getattr(self.client, name)

    def delete_objects(self, Bucket, Delete):  # noqa: N803 - the SDK's keywords
        keys = [o["Key"] for o in Delete["Objects"]]
        self.batches.append(len(keys))
        if len(keys) > 1000:
            raise AssertionError("S3 refuses more than 1,000 keys in one request")
        kept = [k for k in keys if k not in self.refuse]
        answer = self.client.delete_objects(Bucket=Bucket, Delete={"Objects": [{"Key": k} for k in kept]})
        errors = [{"Key": k, "Code": "AccessDenied", "Message": "Access Denied"}
                  for k in keys if k in self.refuse]
        return {**answer, "Errors": errors} if errors else answer


def test_s3_deletions_go_in_batches_and_report_failures(isolated_process, monkeypatch, s3_endpoint,
                                                        repeats):
    from nimbrel.data.storage.s3_store import StorageAWS

    s3_environment(monkeypatch, s3_endpoint)
    backend = StorageAWS()
    bucket = unique_name()
    backend.client.create_bucket(Bucket=bucket)
    n = repeats(2345, 1345)
    put_all(lambda key: backend.client.put_object(Bucket=bucket, Key=key), [f"d/{i}" for i in range(n)])
    recorder = backend.client = RecordingS3(backend.client)
    backend.remove_dir(f"s3://{bucket}/d")
    assert recorder.batches == [1000] * (n // 1000) + [345]
    assert backend.exists(f"s3://{bucket}/d") is False

    for i in range(3):
        recorder.put_object(Bucket=bucket, Key=f"e/{i}")
    backend.client = RecordingS3(recorder.client, refuse={"e/1"})
    with pytest.raises(OSError) as err:
        backend.remove_dir(f"s3://{bucket}/e/")
    assert str(err.value) == (f"Could not delete 1 of 3 objects in bucket {bucket}: "
                              "e/1 (AccessDenied: Access Denied)")


@pytest.mark.parametrize("connection_string, protocol, suffix", [
    ("DefaultEndpointsProtocol=http;AccountName=acc;AccountKey=a2V5;EndpointSuffix=core.chinacloudapi.cn;",
     "http", "core.chinacloudapi.cn"),
    ("AccountName=acc;AccountKey=a2V5", "https", "core.windows.net"),
    # Keys in any case, blanks around fields, a key holding "=", empty fields.
    ("defaultendpointsprotocol=http; AccountName = acc ;;AccountKey=a2V5==;", "http", "core.windows.net"),
    ("DefaultEndpointProtocol=http;AccountName=acc;AccountKey=a2V5", "http", "core.windows.net"),
])
@pytest.mark.parametrize("module, class_name, kind", [
    ("blob_store", "StorageAzureBlob", "blob"), ("fileshare_store", "StorageAzureFile", "file")])
def test_azure_connection_strings(isolated_process, monkeypatch, connection_string, protocol, suffix,
                                  module, class_name, kind):
    backend = getattr(importlib.import_module(f"nimbrel.data.storage.{module}"), class_name)
    monkeypatch.setenv("NIMBREL_AZURE__STORAGE_CONNECTION_STRING", connection_string)
    b = backend()
    assert (b.endpoint_protocol, b.endpoint_suffix, b.account_name) == (protocol, suffix, "acc")
    assert b.parents(f"{protocol}://acc.{kind}.{suffix}/c/d/x") == [
        f"{protocol}://acc.{kind}.{suffix}/c/d/", f"{protocol}://acc.{kind}.{suffix}/c/"]
    assert b.is_absolute(f"{protocol}://acc.blob.{suffix}/c") is True
    # Only the path of another host of the same account matters; another account is refused.
    assert b._parse_url("https://acc.blob.example.org/c/d/x?q#f") == ("c", "d/x")
    assert b._parse_url(f"{protocol}://acc.blob.{suffix}/c") == ("c", "")
    with pytest.raises(ValueError) as err:
        b.exists("https://other.blob.core.windows.net/c/x")
    assert str(err.value) == ("The path https://other.blob.core.windows.net/c/x is in the storage "
                              "account other, but the configured connection string is for the account acc")


@pytest.mark.parametrize("connection_string, detail", [
    ("AccountKey=a2V5;", "Storage connection string doesn't contain account name. Please check the "
     "storage connection string in nimbrel config or use nimbrel.cli to reconfigure the storage "
     "connection string."),
    ("AccountName=;AccountKey=a2V5", "Storage connection string doesn't contain account name. Please "
     "check the storage connection string in nimbrel config or use nimbrel.cli to reconfigure the "
     "storage connection string."),
    ("AccountName=acc;junk", "The storage connection string has a field without \"=\": 'junk'"),
    (None, "The storage connection string must be text, got None"),
])
@pytest.mark.parametrize("module, class_name, service", [
    ("blob_store", "StorageAzureBlob", "Azure Blob Storage"),
    ("fileshare_store", "StorageAzureFile", "Azure File Storage"),
])
def test_azure_client_creation_failure_is_explained(isolated_process, monkeypatch, connection_string,
                                                    detail, module, class_name, service):
    backend = getattr(importlib.import_module(f"nimbrel.data.storage.{module}"), class_name)
    if connection_string is not None:
        monkeypatch.setenv("NIMBREL_AZURE__STORAGE_CONNECTION_STRING", connection_string)
    with pytest.raises(Exception) as err:
        backend()
    assert type(err.value) is Exception and isinstance(err.value.__cause__, ValueError)
    # The fixed sentence, the client's error, then where the setting is read:
    # missing, or there to be checked.
    path = isolated_process["home"] / ".nimbrel.config"
    if connection_string is None:
        advice = ("The nimbrel configuration has no storage_connection_string in section [azure]: "
                  f"write it into the configuration file {path} under a line \"[azure]\" "
                  "(\"storage_connection_string = ...\"), or set the environment variable "
                  "NIMBREL_AZURE__STORAGE_CONNECTION_STRING.")
    else:
        advice = ("The client was made from storage_connection_string of section [azure] of the "
                  f"nimbrel configuration: check its value in the configuration file {path} or "
                  "the environment variable NIMBREL_AZURE__STORAGE_CONNECTION_STRING.")
    assert str(err.value) == (
        f"Exception while creating {service} client. Check Nimbrel config file or use the "
        f"`nimbrel-init` command to configure credentials for {service}.\n" + detail + "\n"
        + advice + " (nimbrel installs no nimbrel-init command.)")


class BatchRecordingBlobs:
    """The real blob service client, whose container clients record the batch
    deletions asked of them; with `refuse`, a batch deletes its first half and then
    fails, as a batch refused part way does."""

    def __init__(self, client, refuse=False):
        self.client, self.refuse, self.batches = client, refuse, []

    def __getattr__(self, name):
        return getattr(self.client, name)

    def get_container_client(self, name):
        from azure.core.exceptions import HttpResponseError

        real, outer = self.client.get_container_client(name), self

        class Container:
            def __getattr__(self, attr):
                return getattr(real, attr)

            def delete_blobs(self, *names):
                outer.batches.append(len(names))
                if len(names) > 256:
                    raise AssertionError("a batch carries at most 256 requests")
                if not outer.refuse:
                    return real.delete_blobs(*names)
                real.delete_blobs(*names[: len(names) // 2])
                raise HttpResponseError("batch refused")

        return Container()


@pytest.mark.parametrize("refuse", [False, True], ids=["batches", "one-by-one-after-a-refused-batch"])
def test_blob_deletions_go_in_batches(isolated_process, monkeypatch, azurite_blob_endpoint, refuse,
                                      repeats):
    from nimbrel.data.storage.blob_store import StorageAzureBlob

    monkeypatch.setenv("NIMBREL_AZURE__STORAGE_CONNECTION_STRING",
                       azure_connection_string("BlobEndpoint", azurite_blob_endpoint))
    backend = StorageAzureBlob()
    container = backend.client.create_container(unique_name())
    n = repeats(600, 300)
    put_all(lambda name: container.upload_blob(name, b""), [f"d/{i}" for i in range(n)])
    container.upload_blob("keep", b"")
    backend.client = recorder = BatchRecordingBlobs(backend.client, refuse)
    backend.remove_dir(f"http://devstoreaccount1.blob.core.windows.net/{container.container_name}/d")
    assert recorder.batches == [256] * (n // 256) + [n % 256]
    assert list(container.list_blob_names()) == ["keep"]


# The figure the documentation gives: an operation on an endpoint that refuses
# connections fails within this many seconds on every store.
STOPPED_ENDPOINT_SECONDS = 20


def _s3_at(monkeypatch, endpoint):
    from nimbrel.data.storage.s3_store import StorageAWS

    s3_environment(monkeypatch, endpoint)
    return StorageAWS(), "s3://bucket/key"


def _gcs_at(monkeypatch, endpoint):
    from nimbrel.data.storage.gcs_store import StorageGCP

    gcs_environment(monkeypatch, endpoint)
    return StorageGCP(), "gs://bucket/key"


def _azure_at(monkeypatch, blob_endpoint, file_endpoint):
    """Both Azure stores from one connection string, as a configuration holds it."""
    monkeypatch.setenv("NIMBREL_AZURE__STORAGE_CONNECTION_STRING",
                       azure_connection_string("BlobEndpoint", f"{blob_endpoint}/{AZURITE_ACCOUNT}")
                       + f"FileEndpoint={file_endpoint}/{AZURITE_ACCOUNT};")
    stores = {}
    for service, module, class_name in (("blob", "blob_store", "StorageAzureBlob"),
                                        ("file", "fileshare_store", "StorageAzureFile")):
        backend = getattr(importlib.import_module(f"nimbrel.data.storage.{module}"), class_name)
        stores[service] = backend(), f"http://{AZURITE_ACCOUNT}.{service}.core.windows.net/c/key"
    return stores


def _failure_time(transfer):
    start = time.monotonic()
    with pytest.raises(Exception) as err:  # noqa: B017 - each SDK has its own error
        transfer()
    return time.monotonic() - start, err.value


@pytest.mark.serial
def test_a_stopped_endpoint_fails_within_the_stated_time(isolated_process, monkeypatch):
    # Nothing listens on a port just freed: every connection is refused. The
    # stores wait out their retries side by side (the waits are sleeps, so each
    # is timed as if alone): one store's time, not four.
    def refusing():
        return f"http://127.0.0.1:{emulators.free_port()}"

    azure = _azure_at(monkeypatch, refusing(), refusing())
    stores = {"s3": _s3_at(monkeypatch, refusing()), "gcs": _gcs_at(monkeypatch, refusing()),
              "blob": azure["blob"], "fileshare": azure["file"]}

    def fail_both(backend, path):
        return [_failure_time(lambda: backend.read_bytes(path)),
                _failure_time(lambda: backend.dump_bytes(b"data", path))]

    with concurrent.futures.ThreadPoolExecutor(len(stores)) as pool:
        timings = {name: pool.submit(fail_both, *store) for name, store in stores.items()}
        timings = {name: future.result() for name, future in timings.items()}
    slow = {name: [(took, repr(err)) for took, err in both if took >= STOPPED_ENDPOINT_SECONDS]
            for name, both in timings.items()}
    assert not any(slow.values()), slow
