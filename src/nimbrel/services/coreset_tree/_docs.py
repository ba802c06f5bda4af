"""What the parameters of the tree services' operations mean, written once:
the operations of the base (Python) and of the compiled mixins take many of
the same parameters, and each documents its own from this list, so that
`help()` shows every parameter of every operation the same way."""

import inspect
import textwrap

PARAMETERS = {
    # Building: arrays.
    "X": "the features: an array, or a list of arrays given in step with the other "
         "arrays.",
    "y": "the targets, in step with X (supervised services).",
    "sample_weight": "the rows' weights, in step with X.",
    "indices": "the rows' own index values, in step with X; without them a row's index is "
               "its position across the data in the order read.",
    "props": "properties kept with the rows but not trained on: they can filter samples "
             "and reach the select_from_function of get_cleaning_samples.",
    # Building: frames, files, queries, tensors.
    "datasets": "a data frame or an iterable of frames, read one at a time.",
    "target_datasets": "the targets apart from the frames (supervised services): frames "
                       "or series of one column each, in step with datasets.",
    "file_path": "a file, a directory or a list of them, local or in cloud storage. A "
                 "directory gives every regular file directly in it whose name starts with "
                 "neither \".\" nor \"_\", whatever its suffix, in sorted name order.",
    "file_paths": "as file_path: a file, a directory or a list of them.",
    "target_file_path": "files of the targets (supervised services), one column each, in "
                        "step with the feature files.",
    "reader_f": "the pandas-like reader of a file, pandas.read_csv by default; files ending "
                "in \".parquet\" are read as parquet whatever the reader.",
    "reader_kwargs": "keyword arguments of reader_f.",
    "reader_chunk_size_param_name": "the keyword of reader_f that reads in chunks (found "
                                    "automatically for the readers known; \"ignore\" reads "
                                    "whole files).",
    "local_copy_dir": "a local directory that keeps copies of cloud files or of query "
                      "results; a copy is read again while the source is unchanged.",
    "query": "a Databricks SQL query, or a list of them run one after the other, whose "
             "results are read in chunks.",
    "target_query": "queries of the targets (supervised services), one column each.",
    "catalog": "the Databricks catalog; from the configuration section \"databricks\" "
               "when not given.",
    "schema": "the Databricks schema; from the configuration section \"databricks\" when "
              "not given.",
    "http_path": "the HTTP path of the Databricks SQL warehouse; from the configuration "
                 "section \"databricks\" when not given.",
    "dataset": "a torch tensor of rows (or anything pandas.DataFrame takes), built as one "
               "frame whose columns are numbered from 0.",
    "df": "a Dask DataFrame or Series (build_from_dask), read partition by partition on "
          "the workers, or a pyspark.sql.DataFrame (build_from_spark), read partition by "
          "partition on the executors; the target a column of it, or for Dask apart in "
          "target_df (supervised services). Or a 2-d Dask array (build_from_dask), read "
          "block of rows by block of rows as build reads an array.",
    "target_df": "the targets apart from df: a Dask DataFrame or Series of one column, "
                 "its partitions in step with df's; for a Dask array, a 1-d Dask array "
                 "chunked as its rows.",
    "client": "the distributed.Client of the Dask cluster; by default the client "
              "started last in this process.",
    "chunk_size": "the rows of a chunk, each a leaf of the trees, cut across partitions "
                  "as build_from_df cuts frames; by default the service's.",
    "kw": "keywords of build_from_df: target_datasets, seq, copy, n_jobs, verbose.",
    # Every build.
    "seq": "the sequence value of this build's rows, for chunking by build (chunk_by, or "
           "the \"chunk_by\" of data_params \"seq_column\", \"every_build\"); required "
           "there when the sequence column has a \"datetime_format\".",
    "copy": "True copies the input before it is processed; by default it is only read.",
    "n_jobs": "the threads that build the trees; by default one per tree, at most one per "
              "CPU.",
    "verbose": "1 (the default) shows the build's progress on stderr, 0 nothing; 2 or "
               "more also prints each leaf's build time.",
    # Reading a tree.
    "tree_idx": "the training tree (one per combination of data_tuning_params; 0 by "
                "default).",
    "level": "the tree level; 0, the head, stands for all the data built.",
    "seq_from": "with seq_to, only the nodes whose sequence values lie in this range "
                "(with data_params \"seq_column\"): its start.",
    "seq_to": "the end of that range.",
    "preprocessing_stage": "\"original\" (the rows as given; needs data_params "
                           "\"save_orig\"), \"user\" (the features as the service reads "
                           "them) or \"auto\" (categorical features one-hot encoded, missing "
                           "values filled).",
    "sparse_threshold": "with stage \"auto\", below this density the features are a sparse "
                        "matrix (with as_df, a frame of sparse columns).",
    "as_df": "True returns the rows as data frames, False as arrays.",
    "with_index": "True puts the rows' indexes in front of X, as its first column.",
    "inverse_class_weight": "True divides the weights by the class weights of "
                            "coreset_params (pass those to the model's fit again).",
    "save_path": "also writes the coreset to this path (local or in cloud storage; "
                 "parquet for a \".parquet\" path, else CSV).",
    "validation_method": "\"cross validation\" (the default), \"hold-out validation\" "
                         "(validation_size of the nodes validate) or \"seq-dependent "
                         "validation\" (the seq_train_* and seq_validate_* ranges).",
    "validation_size": "with \"hold-out validation\", the share of the nodes that "
                       "validate.",
    "seq_train_from": "with \"seq-dependent validation\", the sequence range that trains: "
                      "its start.",
    "seq_train_to": "its end.",
    "seq_validate_from": "with \"seq-dependent validation\", the sequence range that "
                         "validates: its start.",
    "seq_validate_to": "its end.",
    # Cleaning samples.
    "size": "the number of samples to return.",
    "class_size": "the samples per class (classification services), a dict from label to "
                  "a count or \"all\" (every sample of the class); a class given \"any\" "
                  "limits the selection to the classes named. Recommended over size alone.",
    "ignore_indices": "indexes of rows never to return.",
    "select_from_indices": "indexes of the only rows to choose among.",
    "select_from_function": "a function of (indexes, X, y, props) returning the indexes to "
                            "choose among.",
    "ignore_seen_samples": "True (the default) leaves out rows returned before and marks "
                           "the returned ones seen.",
}


def operation_doc(summary, names):
    """`summary`, then a parameter list with the entry of each of `names`."""
    lines = [summary.rstrip(), "", "Parameters", "----------"]
    for name in names:
        lines.extend(textwrap.wrap(f"{name} : {PARAMETERS[name]}", 79,
                                   subsequent_indent="    "))
    return "\n".join(lines)


def documented(function):
    """The decorated operation with its docstring, a summary, followed by the
    entries of its parameters."""
    names = [name for name in inspect.signature(function).parameters if name != "self"]
    function.__doc__ = operation_doc(inspect.cleandoc(function.__doc__), names)
    return function
