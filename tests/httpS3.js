// An S3-style store for the remote archive tests: s3rver (the fork that
// checks AWS Signature V4), serving DIRECTORY with one BUCKET on PORT of
// 127.0.0.1, with the access key S3RVER and the secret S3RVER.
//     NODE_PATH=... node httpS3.js DIRECTORY BUCKET PORT
// Prints "port PORT" once it listens.
const S3rver = require('@20minutes/s3rver');
const [directory, bucket, port] = process.argv.slice(2);
new S3rver({port: Number(port), address: '127.0.0.1', directory, silent: true,
            configureBuckets: [{name: bucket}]})
  .run()
  .then(() => console.log('port ' + port));
