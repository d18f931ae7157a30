"""How a request is served, around the Django project: the worker processes and their entry
(worker), each connection's guard (connection_guard) with the probe of what it needs of
uvicorn (protocol_probe) and the limits on request heads and trailers (request_stream,
request_head), the application
that reads a body whole before Django's WSGI handler runs (buffered_wsgi) within the
worker's room for bodies (body_budget), the middleware that refuses a short body under any
server (complete_body), the serving numbers (numbers), the request log's filters
(request_log), the trusted-proxy HTTPS rule (forwarded_client) and the keeper of the
embedded database's write-ahead log (wal_keeper)."""
