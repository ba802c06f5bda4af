"""Cloud back-ends without their SDK, client creation failures, and the batching of
deletions (S3 refuses more than 1,000 keys per request, which its emulator
accepts)."""

import subprocess
import sys
import textwrap

import pytest

from .conftest import s3_environment, unique_name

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
    hint, detail = str(err.value).split("\n", 1)
    assert hint == ("Exception while creating S3 client. Check Nimbrel config file or use the "
                    "`nimbrel-init` command to configure credentials for AWS S3.")
    assert detail == str(err.value.__cause__) and "not a region!" in detail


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
    hint, detail = str(err.value).split("\n", 1)
    assert hint == ("Exception while creating GCP storage client. Check Nimbrel config file or use "
                    "the `nimbrel-init` command to configure credentials for GCP storage.")
    assert detail == str(err.value.__cause__)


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


def test_s3_deletions_go_in_batches_and_report_failures(isolated_process, monkeypatch, s3_endpoint):
    from nimbrel.data.storage.s3_store import StorageAWS

    s3_environment(monkeypatch, s3_endpoint)
    backend = StorageAWS()
    bucket = unique_name()
    backend.client.create_bucket(Bucket=bucket)
    for i in range(2345):
        backend.client.put_object(Bucket=bucket, Key=f"d/{i}")
    recorder = backend.client = RecordingS3(backend.client)
    backend.remove_dir(f"s3://{bucket}/d")
    assert recorder.batches == [1000, 1000, 345]
    assert backend.exists(f"s3://{bucket}/d") is False

    for i in range(3):
        recorder.put_object(Bucket=bucket, Key=f"e/{i}")
    backend.client = RecordingS3(recorder.client, refuse={"e/1"})
    with pytest.raises(OSError) as err:
        backend.remove_dir(f"s3://{bucket}/e/")
    assert str(err.value) == (f"Could not delete 1 of 3 objects in bucket {bucket}: "
                              "e/1 (AccessDenied: Access Denied)")
