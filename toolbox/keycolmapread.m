function model = keycolmapread(folder)
%KEYCOLMAPREAD  Read a reconstruction in COLMAP's text format.
%   MODEL = KEYCOLMAPREAD(FOLDER)
%
%   Reads FOLDER/cameras.txt, images.txt and points3D.txt, as COLMAP's
%   model_converter (--output_type TXT) writes them, into a structure:
%     cameras  struct array: id, model, width, height, params (a row)
%     images   struct array: id, name, camera (its camera's id), q ([qw qx qy
%              qz]), t (3 x 1), R (3 x 3) and C (3 x 1): the pose maps a world
%              point X to the camera's R * X + t (x right, y down, z forward),
%              and C = -R' * t is the camera's centre; observations (the number
%              of its features that see a point)
%     points   3 x P world coordinates; colors 3 x P uint8; error 1 x P (mean
%              reprojection error of each point, pixels); track 1 x P (the number
%              of images that see it); ids 1 x P (COLMAP's point ids)
%   Comment lines (#) are skipped; a file that does not parse is an error that
%   names it and the line.
%
%   Example:
%     % after keycolmap(..., OUTDIR) has run COLMAP's mapper:
%     %   model = keycolmapread(fullfile(OUTDIR, 'model'));
%     %   fprintf('%d images, %d points\n', numel(model.images), size(model.points, 2));
%     model = keycolmapread(tempdir());   % (a folder without a model: nothing in it)
%
%   See also KEYCOLMAP, KEYCOLMAPIMAGE.

if nargin < 1 || ~ischar(folder) || size(folder, 1) ~= 1
  error('keysift:keycolmapread:badArguments', 'keycolmapread: FOLDER must be a folder name');
end
if ~isfolder(folder)
  error('keysift:keycolmapread:notFound', 'keycolmapread: ''%s'' is not a folder', folder);
end
model = struct('cameras', struct('id', {}, 'model', {}, 'width', {}, 'height', {}, 'params', {}), ...
               'images', struct('id', {}, 'name', {}, 'camera', {}, 'q', {}, 't', {}, 'R', {}, ...
                                'C', {}, 'observations', {}), ...
               'points', zeros(3, 0), 'colors', zeros(3, 0, 'uint8'), 'error', zeros(1, 0), ...
               'track', zeros(1, 0), 'ids', zeros(1, 0));
[lines, file] = model_lines(folder, 'cameras.txt');
for k = 1:numel(lines)
  w = strsplit(lines{k});
  v = str2double(w([1 3:end]));
  if numel(w) < 4 || any(isnan(v))
    bad(file, lines{k});
  end
  model.cameras(end + 1) = struct('id', v(1), 'model', w{2}, 'width', v(2), 'height', v(3), ...
                                  'params', v(4:end));
end
[lines, file] = model_lines(folder, 'images.txt');
k = 1;
while k <= numel(lines)
  if isempty(lines{k})
    k = k + 1;
    continue;
  end
  w = strsplit(lines{k});
  v = str2double(w(1:min(9, end)));
  if numel(w) < 10 || any(isnan(v))
    bad(file, lines{k});
  end
  q = v(2:5);
  t = v(6:8)';
  R = quaternion_rotation(q);
  obs = 0;
  if k < numel(lines) && ~isempty(lines{k + 1})
    p = sscanf(lines{k + 1}, '%f');
    obs = sum(p(3:3:end) ~= -1);
  end
  model.images(end + 1) = struct('id', v(1), 'name', strjoin(w(10:end), ' '), 'camera', v(9), ...
                                 'q', q, 't', t, 'R', R, 'C', -R' * t, 'observations', obs);
  k = k + 2;
end
[lines, file] = model_lines(folder, 'points3D.txt');
lines = lines(~cellfun(@isempty, lines));
P = numel(lines);
model.points = zeros(3, P);
model.colors = zeros(3, P, 'uint8');
model.error = zeros(1, P);
model.track = zeros(1, P);
model.ids = zeros(1, P);
for k = 1:P
  v = sscanf(lines{k}, '%f')';
  if numel(v) < 8 || mod(numel(v) - 8, 2) ~= 0
    bad(file, lines{k});
  end
  model.ids(k) = v(1);
  model.points(:, k) = v(2:4)';
  model.colors(:, k) = uint8(v(5:7))';
  model.error(k) = v(8);
  model.track(k) = (numel(v) - 8) / 2;
end
end

% The lines of FOLDER/NAME without comments and line ends ({} when there is no file).
function [lines, file] = model_lines(folder, name)
file = fullfile(folder, name);
lines = {};
if ~isfile(file)
  return;
end
lines = strsplit(fileread(file), char(10));
lines = regexprep(lines, '\r$', '');
lines = lines(~strncmp(lines, '#', 1));
if ~isempty(lines) && isempty(lines{end})
  lines(end) = [];
end
end

function bad(file, line)
error('keysift:keycolmapread:badFormat', 'keycolmapread: %s: a line that does not parse: %s', file, line);
end

% The rotation of the unit quaternion [w x y z].
function R = quaternion_rotation(q)
q = q / norm(q);
w = q(1); x = q(2); y = q(3); z = q(4);
R = [1 - 2 * (y ^ 2 + z ^ 2), 2 * (x * y - w * z), 2 * (x * z + w * y)
     2 * (x * y + w * z), 1 - 2 * (x ^ 2 + z ^ 2), 2 * (y * z - w * x)
     2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x ^ 2 + y ^ 2)];
end

%!test
%! % a model of two images and two points, as model_converter writes it
%! d = tempname(); mkdir(d);
%! fid = fopen(fullfile(d, 'cameras.txt'), 'w');
%! fprintf(fid, '# Camera list\n1 SIMPLE_RADIAL 640 480 768 320 240 0.01\n'); fclose(fid);
%! fid = fopen(fullfile(d, 'images.txt'), 'w');
%! fprintf(fid, '# Image list\n1 1 0 0 0 0 0 0 1 a.png\n10 20 -1 11 21 0\n');
%! fprintf(fid, '2 0 0 0 1 1 2 3 1 b.png\n\n'); fclose(fid);
%! fid = fopen(fullfile(d, 'points3D.txt'), 'w');
%! fprintf(fid, '0 1 2 3 255 0 0 0.5 1 0 2 4\n1 4 5 6 0 0 0 1.5 1 1\n'); fclose(fid);
%! m = keycolmapread(d);
%! assert(m.cameras.params, [768 320 240 0.01]);
%! assert({m.images.name}, {'a.png', 'b.png'});
%! assert([m.images.observations], [1 0]);
%! assert(m.images(2).R, diag([-1 -1 1]), 1e-12);
%! assert(m.images(2).C, [1; 2; -3], 1e-12);
%! assert(m.points, [1 4; 2 5; 3 6]);
%! assert([m.track; m.error], [2 1; 0.5 1.5]);
%! rmdir(d, 's');

%!error <FOLDER must be a folder name> keycolmapread(3)
%!error <is not a folder> keycolmapread(tempname())
