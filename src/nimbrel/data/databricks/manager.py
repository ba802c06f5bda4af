"""Running SQL queries on a Databricks warehouse and reading their results in chunks."""

from typing import Iterator, Optional

import pandas as pd

# Rows fetched per chunk when the caller names no chunk size: the connector's
# own default batch, large enough to keep round trips few and small enough to
# keep one chunk well inside memory.
DEFAULT_CHUNK_SIZE = 100_000


class DatabricksQueryManager:
    """Runs queries through a `DatabricksConnection` and hands their results over
    as pandas frames, one chunk at a time."""

    def __init__(self, connection):
        self.connection = connection

    def get_data(self, query: str, chunk_size: Optional[int] = None) -> Iterator[pd.DataFrame]:
        """Yield the result of `query` as frames of at most `chunk_size` rows.

        Nothing runs until the first chunk is asked for; the connection stays
        open until the last chunk has been read (or the caller drops the
        iterator), so a large result never has to fit in memory at once."""
        size = chunk_size or DEFAULT_CHUNK_SIZE
        with self.connection.get_connection() as conn:
            cursor = conn.cursor()
            try:
                cursor.execute(query)
                while True:
                    table = cursor.fetchmany_arrow(size)
                    if table.num_rows == 0:
                        break
                    yield table.to_pandas()
            finally:
                cursor.close()
