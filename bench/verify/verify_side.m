function verify_side(d, repeat)
%VERIFY_SIDE  keyverify's homography on the matches keysift_side.m wrote.
%   VERIFY_SIDE(DIR, REPEAT) reads, for every pair of DIR/pairs.txt, the frames
%   DIR/keysift-PAIR.kp1, .kp2 and the matches .matches (0-based), fits a
%   homography with KEYVERIFY (its defaults: 3 px, confidence 0.999) REPEAT
%   times, and writes DIR/keyverify-PAIR.H (the 3 x 3 model, in the files'
%   0-based coordinates: the fit commutes with a shift of both images, so it is
%   given the coordinates as they are), .inliers (0 or 1 per match) and
%   adds a line per pair to DIR/keyverify-times.txt: the pair and the time of
%   each call, in seconds (run.sh alternates rounds of both sides, and
%   verify_opencv.py takes the median of all of a pair's calls).
if nargin < 2 || isempty(repeat)
  repeat = 50;
end
pairs = strsplit(strtrim(fileread(fullfile(d, 'pairs.txt'))), char(10));
times = fopen(fullfile(d, 'keyverify-times.txt'), 'a');
for p = 1:numel(pairs)
  w = strsplit(strtrim(pairs{p}), ' ');
  b = w{2};
  F1 = load_rows(fullfile(d, ['keysift-' b '.kp1']), 4)';
  F2 = load_rows(fullfile(d, ['keysift-' b '.kp2']), 4)';
  M = load_rows(fullfile(d, ['keysift-' b '.matches']), 2)' + 1;
  t = zeros(1, repeat);
  for r = 1:repeat
    tic;
    [H, ok] = keyverify(F1, F2, M);
    t(r) = toc;
  end
  if isempty(H)
    H = NaN(3);
  end
  fid = fopen(fullfile(d, ['keyverify-' b '.H']), 'w');
  fprintf(fid, '%.17g %.17g %.17g\n', H');
  fclose(fid);
  fid = fopen(fullfile(d, ['keyverify-' b '.inliers']), 'w');
  fprintf(fid, '%d\n', ok);
  fclose(fid);
  fprintf(times, '%s', b);
  fprintf(times, ' %.9f', t);
  fprintf(times, '\n');
end
fclose(times);
end

function A = load_rows(file, cols)
A = load(file);
A = reshape(A, [], cols);
end
